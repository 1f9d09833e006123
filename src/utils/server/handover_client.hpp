#pragma once
// The second instance's side of a hand-over: one plain HTTP GET to the
// running instance's embedded server on 127.0.0.1.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::server {

// The header section the embedded server reads at most, and the longest
// hand-over target that fits in it beside the few other header lines.
inline constexpr std::size_t kRequestHeaderLimit = 16 * 1024;
inline constexpr std::size_t kMaxHandoverTarget = kRequestHeaderLimit - 1024;

// Sends GET `target` to 127.0.0.1:`port` with the instance token in the
// header "x-instance-token" and returns the answer's status code; the body
// is not read. The whole exchange is bounded by `limit`. Fails when the
// token is no valid header value, when nothing answers, or on time-out.
// A non-empty `handover_id` goes in the header "x-handover-id": the same id
// on every request of one start, so that the running instance takes a link
// once however often an answer that came too late makes the start ask again.
runtime::Task<Result<unsigned>> send_handover_request(std::uint16_t port, std::string token,
                                                      std::string target,
                                                      std::chrono::steady_clock::duration limit,
                                                      std::string handover_id = {});

}  // namespace norvane::server
