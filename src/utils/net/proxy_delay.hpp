#pragma once
// The delay test of the web view: how long reaching one address takes the way
// the user's traffic goes — through the core's mixed port while the system
// proxy or TUN mode is on, directly otherwise.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::net {

// The answer for a test that failed or did not finish in time.
inline constexpr std::uint32_t kDelayUnreachable = 10000;

struct DelayTestOptions {
    // Limit of connecting and exchanging.
    std::chrono::milliseconds limit = std::chrono::seconds(10);
};

// What a delay test connects to, taken from its URL.
struct DelayTarget {
    std::string host;  // lower-case ASCII form; IPv6 in brackets
    std::uint16_t port = 0;
    bool secure = false;  // the scheme is "https"
    std::string url;      // the whole URL, written back
};
Result<DelayTarget> parse_delay_target(std::string_view url);

// The port of the core's mixed listener when traffic goes through the core,
// nullopt for a direct route.
runtime::Task<Result<std::optional<std::uint16_t>>> delay_route();

// Milliseconds (at least 1) to the end of the TLS handshake for https
// addresses, to the first answer of a HEAD request for all others;
// kDelayUnreachable when the limit runs out.
runtime::Task<Result<std::uint32_t>> measure_proxy_delay(std::string url, DelayTestOptions options = {});

// The command body: the measured delay, or kDelayUnreachable after logging
// the failure.
runtime::Task<std::uint32_t> test_delay(std::string url, DelayTestOptions options = {});

}  // namespace norvane::net
