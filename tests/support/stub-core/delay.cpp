/*
 * Times a HEAD request to a loopback HTTP server. probe_url races attempt against a deadline timer
 * and turns the winner into a ProbeResult; attempt applies the node's pause or refusal, parses the
 * URL, connects and reads as far as the status line. The measured time therefore covers the pause,
 * the connect and the first reply line. parse_expected_status and ExpectedStatus::matches stand
 * apart: probe_url reports the status without judging it, and the comparison is left to the
 * caller.
 */
#include "tests/support/stub-core/delay.hpp"

#include "tests/support/stub-core/util.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

namespace norvane::stub_core {

namespace asio = boost::asio;
using asio::ip::tcp;

bool ExpectedStatus::matches(int status) const {
    if (ranges.empty()) return true;
    for (const auto& [lo, hi] : ranges)
        if (status >= lo && status <= hi) return true;
    return false;
}

namespace {

// Accepts a whole string of digits only: "204x" fails because parsing stops early, "-1" because it
// is negative, and a number too large for int through the error code.
std::optional<int> to_int(std::string_view s) {
    int v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

struct Url {
    std::string host;
    std::string port;
    std::string target;
    std::string host_header;
};

std::optional<Url> parse_http_url(std::string_view url, std::string& why) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) {
        why = "only http:// test URLs are reachable";
        return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    Url u;
    u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
    // A URL without a path still needs one in the request line: after the scheme, "localhost?x=1"
    // gives the target "/?x=1", and "localhost#top" has an empty target once the fragment is cut,
    // which becomes "/".
    if (u.target.empty() || u.target[0] == '?') u.target = "/" + u.target;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    // The Host header keeps the port and the IPv6 brackets, which u.host loses below.
    u.host_header = std::string(authority);
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            why = "bad IPv6 host";
            return std::nullopt;
        }
        u.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        u.port = after.starts_with(":") ? std::string(after.substr(1)) : "80";
    } else {
        auto colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        u.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
    }
    if (u.host.empty() || !to_int(u.port)) {
        why = "bad test URL";
        return std::nullopt;
    }
    return u;
}

struct Attempt {
    bool ok = false;
    int status = 0;
    std::string error;
};

asio::awaitable<Attempt> attempt(std::string url, NodeBehaviour node, bool refuse) {
    auto ex = co_await asio::this_coro::executor;
    // The pause comes before the refusal, so a failing node with a delay fails late, or times out
    // if the delay outlasts the deadline.
    if (node.delay_ms > 0) {
        asio::steady_timer pause(ex, std::chrono::milliseconds(node.delay_ms));
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (refuse || node.fail) co_return Attempt{false, 0, "dial refused"};
    std::string why;
    auto u = parse_http_url(url, why);
    if (!u) co_return Attempt{false, 0, why};
    if (!is_loopback_host(u->host)) co_return Attempt{false, 0, "only loopback hosts are reachable"};
    std::string host = u->host;
    std::string lower = to_lower(host);
    // No resolver is used: make_address takes only literals, so localhost names are mapped to IPv4
    // loopback by hand.
    if (lower == "localhost" || lower.ends_with(".localhost")) host = "127.0.0.1";
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) co_return Attempt{false, 0, "bad address"};
    tcp::socket sock(ex);
    co_await sock.async_connect(tcp::endpoint(addr, static_cast<unsigned short>(*to_int(u->port))),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Attempt{false, 0, ec.message()};
    std::string req =
        fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: mihomo\r\nConnection: close\r\n\r\n",
                    u->target, u->host_header);
    co_await asio::async_write(sock, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Attempt{false, 0, ec.message()};
    std::string line;
    co_await asio::async_read_until(sock, asio::dynamic_buffer(line), "\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Attempt{false, 0, ec.message()};
    // "HTTP/1.1 204 No Content"
    auto sp = line.find(' ');
    if (!line.starts_with("HTTP/") || sp == std::string::npos)
        co_return Attempt{false, 0, "malformed HTTP response"};
    // In "HTTP/1.1 204 No Content" the first space is at index 8, so the three characters from
    // index 9 give 204.
    auto code = to_int(std::string_view(line).substr(sp + 1, 3));
    if (!code) co_return Attempt{false, 0, "malformed HTTP response"};
    co_return Attempt{true, *code, ""};
}

}  // namespace

std::optional<ExpectedStatus> parse_expected_status(std::string_view text) {
    ExpectedStatus out;
    if (text.empty() || text == "*") return out;
    std::string norm(text);
    for (auto& c : norm)
        if (c == ',') c = '/';
    // The parts are views into norm, which therefore has to outlive them.
    std::vector<std::string_view> parts;
    std::string_view rest = norm;
    while (true) {
        auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    if (parts.size() > 28) return std::nullopt;
    for (auto part : parts) {
        auto dash = part.find('-');
        auto lo = to_int(part.substr(0, dash));
        auto hi = dash == std::string_view::npos ? lo : to_int(part.substr(dash + 1));
        // An empty part fails here, so "200/" and "-299" are rejected, as is a reversed range like
        // "299-200"; "200,300-399" yields the pairs (200, 200) and (300, 399).
        if (!lo || !hi || *lo > *hi) return std::nullopt;
        out.ranges.emplace_back(*lo, *hi);
    }
    return out;
}

asio::awaitable<ProbeResult> probe_url(std::string url, std::chrono::milliseconds timeout, NodeBehaviour node,
                                       bool refuse) {
    using namespace asio::experimental::awaitable_operators;
    // A zero or negative timeout is answered without dialling.
    if (timeout.count() <= 0) co_return ProbeResult{ProbeResult::Kind::timeout};
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex, timeout);
    auto started = std::chrono::steady_clock::now();
    // The first operand to finish wins and the other is cancelled. attempt reports connection
    // failures as a value and not by throwing, so a quick failure wins the race too instead of
    // waiting for the deadline.
    auto outcome =
        co_await (attempt(std::move(url), node, refuse) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return ProbeResult{ProbeResult::Kind::timeout};
    const Attempt& a = std::get<0>(outcome);
    if (!a.ok) co_return ProbeResult{ProbeResult::Kind::error, 0, 0, a.error};
    auto elapsed = std::chrono::steady_clock::now() - started;
    // Rounding up turns 12.1 ms into 13; the minimum of 1 below covers an elapsed time of zero.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(elapsed).count();
    ProbeResult r{ProbeResult::Kind::ok};
    r.delay_ms = static_cast<unsigned>(std::max<long long>(1, ms));
    r.status = a.status;
    co_return r;
}

}  // namespace norvane::stub_core
