#pragma once
// The second instance's side of a hand-over: one plain HTTP GET to the
// running instance's embedded server on 127.0.0.1.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::server {

// The header section the embedded server reads at most, and the longest
// hand-over target that fits in it beside the few other header lines.
inline constexpr std::size_t kRequestHeaderLimit = 16 * 1024;
inline constexpr std::size_t kMaxHandoverTarget = kRequestHeaderLimit - 1024;

// How long a hand-over request may take.
struct HandoverBounds {
    // Connecting.
    std::chrono::steady_clock::duration send;
    // Once connected, the request is sent and the answer's head awaited: an
    // instance under load, or held still, answers late, and a request that
    // has gone out may have been carried out. That lasts until `answer_by`
    // (when set) and while `keep_waiting` (when set) says so, asked every
    // `check_every`; with neither, for as long as the connection lasts.
    std::optional<std::chrono::steady_clock::time_point> answer_by;
    std::function<runtime::Task<bool>()> keep_waiting;
    std::chrono::steady_clock::duration check_every = std::chrono::milliseconds(50);
};

// Sends GET `target` to 127.0.0.1:`port` with the instance token in the
// header "x-instance-token" and returns the answer's status code; the body
// is not read. Fails when the token is no valid header value, when nothing
// answers, when the server that took the connection is not this account's
// (nothing is sent to it then), when the connection closes before an
// answer, or when a bound ran out. A non-empty `handover_id` goes in the header "x-handover-id": the
// same id on every request of one start, so that the running instance takes
// a link once however often a lost answer makes the start ask again.
runtime::Task<Result<unsigned>> send_handover_request(std::uint16_t port, std::string token,
                                                      std::string target, HandoverBounds bounds,
                                                      std::string handover_id = {});
// The same with the whole exchange bounded by `limit`.
runtime::Task<Result<unsigned>> send_handover_request(std::uint16_t port, std::string token,
                                                      std::string target,
                                                      std::chrono::steady_clock::duration limit,
                                                      std::string handover_id = {});

}  // namespace norvane::server
