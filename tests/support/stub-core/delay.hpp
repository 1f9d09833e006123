#pragma once
// One delay test: a HEAD request to the test URL "through" a node, which
// here means straight to the URL's host when it is on loopback (nothing
// else is reached), with the node's test behaviour applied.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/stub-core/behaviour.hpp"

namespace norvane::stub_core {

// "", "*": any status; else "200", "200/204", "200-299" (',' = '/'), at most 28 parts.
struct ExpectedStatus {
    std::vector<std::pair<int, int>> ranges;  // empty: any
    bool matches(int status) const;
};
std::optional<ExpectedStatus> parse_expected_status(std::string_view text);

struct ProbeResult {
    enum class Kind { ok, timeout, error };
    Kind kind = Kind::error;
    unsigned delay_ms = 0;  // whole milliseconds, rounded up, so a reply is never 0
    int status = 0;
    std::string error;
};

// `refuse` makes the dial fail at once (REJECT and the like).
boost::asio::awaitable<ProbeResult> probe_url(std::string url, std::chrono::milliseconds timeout,
                                              NodeBehaviour node, bool refuse);

}  // namespace norvane::stub_core
