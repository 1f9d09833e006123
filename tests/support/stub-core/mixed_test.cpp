// The mixed port (HTTP proxy and SOCKS5 to loopback targets), the
// connections it opens, and delay tests measured against a loopback server.
#include "tests/support/stub-core/testing/harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvane::stub_core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Puts the port into the sample config by overwriting the 13 characters of "mixed-port: 0". The
// sample must contain exactly that text: if find returns npos, replace throws std::out_of_range
// and the test fails there.
std::string with_mixed_port(int port, const std::string& extra = "") {
    std::string config = sample_config(extra);
    config.replace(config.find("mixed-port: 0"), 13, "mixed-port: " + std::to_string(port));
    return config;
}

// A core on a mixed port that was free a moment ago. A test running beside
// this one may take the port first; the core then cannot start, and another
// free port is tried.
std::unique_ptr<CoreUnderTest> core_on_a_free_mixed_port(const std::string& extra = "") {
    // Makes up to five attempts and returns the last core even when it never became ready, so each
    // caller asserts ready() before using it.
    std::unique_ptr<CoreUnderTest> core;
    for (int attempt = 0; attempt < 5; ++attempt) {
        core = std::make_unique<CoreUnderTest>(with_mixed_port(free_port(), extra));
        if (core->ready()) break;
    }
    return core;
}

// One request through the proxy. The reachable flag selects the expectations and also the form of
// the URL: a reachable host gets the loopback server's port appended, while an unreachable one
// carries its own port or none.
struct ProxyCase {
    std::string name;
    std::string proxy_scheme;  // http or socks5h
    bool tunnel;
    std::string host;
    bool reachable;
    friend void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }
};

class MixedPortTargets : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(MixedPortTargets, LoopbackOnly) {
    const auto& c = GetParam();
    LoopbackServer target(200, "hello through the core");
    // A mapped name stands for a loopback address; the map cannot reach elsewhere.
    auto started = core_on_a_free_mixed_port(
        "stub-core:\n  hosts:\n    Mapped.Test: 127.0.0.1\n    away.test: 192.0.2.1\n");
    CoreUnderTest& core = *started;
    ASSERT_TRUE(core.ready());
    ASSERT_GT(core.mixed_port(), 0);
    HttpCall call;
    call.url =
        "http://" + (c.reachable ? c.host + ":" + std::to_string(target.port()) : c.host) + "/page?q=1";
    call.proxy = c.proxy_scheme + "://127.0.0.1:" + std::to_string(core.mixed_port());
    call.tunnel = c.tunnel;
    call.headers = {"X-Probe: 1"};
    auto r = http(call);
    if (c.reachable) {
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.body, "hello through the core");
        // In absolute form the client sends the whole URL in its request line, so the proxy has to
        // cut it down to the path and query before passing it on. Tunnelled and SOCKS requests
        // must arrive with the same line.
        EXPECT_THAT(target.last_head(), StartsWith("GET /page?q=1 HTTP/1.1\r\n"));
        EXPECT_THAT(target.last_head(), HasSubstr("X-Probe: 1\r\n"));
        // Headers such as Proxy-Connection concern only the hop between client and proxy, so none
        // may reach the target.
        EXPECT_THAT(target.last_head(), ::testing::Not(HasSubstr("Proxy-")));
    } else {
        // HTTP, CONNECT and SOCKS5 each refuse in their own way, so the shared check is only that
        // no 200 arrives. The request count then catches a proxy that answers with an error but
        // still contacts the loopback server.
        EXPECT_NE(r.status, 200);
        EXPECT_EQ(target.requests(), 0);
    }
}

// The socks5h scheme leaves the name to the proxy to resolve, which is what puts the core's own
// host map to work. The map is written as Mapped.Test and asked for as mapped.test and
// MAPPED.test, so lookups must ignore case. The name away.test is mapped too, yet it is refused
// because the loopback rule applies to the mapped address.
INSTANTIATE_TEST_SUITE_P(
    Mixed, MixedPortTargets,
    ::testing::Values(ProxyCase{"http_absolute_form", "http", false, "127.0.0.1", true},
                      ProxyCase{"http_connect", "http", true, "127.0.0.1", true},
                      ProxyCase{"http_connect_localhost", "http", true, "localhost", true},
                      ProxyCase{"socks5_address", "socks5", false, "127.0.0.1", true},
                      ProxyCase{"socks5_name", "socks5h", false, "localhost", true},
                      ProxyCase{"http_elsewhere", "http", false, "192.0.2.1", false},
                      ProxyCase{"connect_elsewhere", "http", true, "192.0.2.1:443", false},
                      ProxyCase{"socks5_name_elsewhere", "socks5h", false, "example.invalid", false},
                      ProxyCase{"connect_mapped_name", "http", true, "mapped.test", true},
                      ProxyCase{"socks5_mapped_name", "socks5h", false, "MAPPED.test", true},
                      ProxyCase{"mapped_elsewhere", "http", true, "away.test:443", false}));

TEST(Mixed, RefusalsAreTheProxyProtocolsOwn) {
    auto started = core_on_a_free_mixed_port();
    CoreUnderTest& core = *started;
    ASSERT_TRUE(core.ready());
    HttpCall call;
    call.url = "http://192.0.2.1/";
    call.proxy = "http://127.0.0.1:" + std::to_string(core.mixed_port());
    auto r = http(call);
    // Without a tunnel the client sees the proxy's refusal as an ordinary HTTP response, so both
    // status and body can be compared exactly.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "only loopback targets are reachable\n");
}

// Opens a raw client socket, which the caller must close, or returns -1 when the connection fails.
// The three second receive timeout makes a read from a silent core return -1 instead of hanging
// the test.
int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Speaks CONNECT by hand to keep one tunnel open while the connection table is read over the
// control socket, then deletes the tunnel by its id and watches both the client socket and the
// table for the effect.
TEST(Mixed, OpenTunnelsAreListedCountedAndClosable) {
    LoopbackServer target;
    auto started = core_on_a_free_mixed_port();
    CoreUnderTest& core = *started;
    ASSERT_TRUE(core.ready());
    int fd = connect_loopback(core.mixed_port());
    ASSERT_GE(fd, 0);
    std::string connect =
        "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(fd, connect.data(), connect.size()), static_cast<ssize_t>(connect.size()));
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_THAT(std::string(buf, static_cast<std::size_t>(n)), StartsWith("HTTP/1.1 200 "));
    ASSERT_EQ(::write(fd, "12345", 5), 5);  // no end of head: the target keeps waiting

    json snapshot;
    // The core counts the bytes on its own schedule, so the table is polled until the five bytes
    // show up. The waits add up to about one second (500 times 2 ms), after which the assertions
    // below report whatever was last seen.
    for (int i = 0; i < 500; ++i) {
        snapshot = json::parse(on_socket(core, "GET", "/connections").body);
        if (!snapshot["connections"].is_null() && snapshot["uploadTotal"] == 5) break;
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(snapshot["connections"].is_array());
    ASSERT_EQ(snapshot["connections"].size(), 1u);
    const json& c = snapshot["connections"][0];
    // The pattern is that of a random UUID: the third group starts with the version digit 4 and
    // the fourth with a variant digit from 8 to b.
    EXPECT_THAT(c["id"].get<std::string>(),
                MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // Only the bytes sent inside the tunnel count. The CONNECT head that opened it is not part of
    // the five.
    EXPECT_EQ(c["upload"], 5);
    // The chain runs from the node that carries the traffic outwards to the group that chose it.
    EXPECT_EQ(c["chains"], json::array({"HK 01", "Proxy"}));
    EXPECT_EQ(c["rule"], "Match");
    // A CONNECT tunnel is labelled HTTPS whatever it carries; here the payload is plain text.
    EXPECT_EQ(c["metadata"]["type"], "HTTPS");
    EXPECT_EQ(c["metadata"]["network"], "tcp");
    EXPECT_EQ(c["metadata"]["destinationIP"], "127.0.0.1");
    // Ports are strings in the metadata, unlike the numeric byte counts, hence to_string.
    EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(target.port()));
    EXPECT_EQ(c["metadata"]["inboundPort"], std::to_string(core.mixed_port()));
    EXPECT_TRUE(c["metadata"]["sourcePort"].is_string());
    EXPECT_EQ(snapshot["uploadTotal"], 5);

    std::string id = c["id"];
    EXPECT_EQ(on_socket(core, "DELETE", "/connections/" + id).status, 204);
    // Zero means an orderly end of stream. A tunnel left open would run into the receive timeout
    // and give -1, so the two cannot be confused.
    EXPECT_EQ(::read(fd, buf, sizeof buf), 0);  // the core closed the tunnel
    ::close(fd);
    // An empty table is reported as null, not as an empty array.
    EXPECT_TRUE(json::parse(on_socket(core, "GET", "/connections").body)["connections"].is_null());
}

// Holds a listening socket on a port chosen by the kernel and starts a core configured for the
// same port. The socket must stay open until the core has exited, or the core could bind the port
// after all.
TEST(Mixed, BusyPortIsFatal) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    // The bind asked for port 0, so the real number is known only by reading the address back.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    CoreUnderTest core(with_mixed_port(port), {}, {}, false);
    auto st = core.child().wait_for(5000ms);
    ::close(fd);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
    EXPECT_THAT(core.child().out(),
                HasSubstr("level=fatal msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" +
                          std::to_string(port) + ": bind: address already in use\""));
    // The core must not announce itself as ready before it has found the port taken.
    EXPECT_TRUE(core.events("ready").empty());
}

// One delay request and its reply. The body pattern has to match the entire body, including the
// final newline, and a status of 200 also means the loopback server must have been asked.
struct DelayCase {
    std::string name;
    std::string target;  // {url} stands for the loopback server's URL
    long status;
    std::string body_pattern;
    friend void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }
};

class DelayTests : public ::testing::TestWithParam<DelayCase> {};

// A loopback port bound but not listening: a connection to it is refused,
// and no other program can listen on it while this is held (port 1 can be
// taken by anything running as root beside the tests).
struct ClosedPort {
    ClosedPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~ClosedPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST_P(DelayTests, Reply) {
    const auto& c = GetParam();
    LoopbackServer server(204);
    ClosedPort closed;
    // The environment setting makes JP/02 fail outright and holds US 03 back by 400 ms, so
    // failures and timeouts can be provoked without a real network.
    CoreUnderTest core(sample_config(),
                       {{"NORVANE_STUB_CORE", "{nodes: {'JP/02': {fail: true}, 'US 03': {delay-ms: 400}}}"}});
    ASSERT_TRUE(core.ready());
    std::string target = c.target;
    // Each placeholder is replaced at most once; 5 and 8 are the lengths of "{url}" and
    // "{closed}".
    if (auto at = target.find("{url}"); at != std::string::npos) target.replace(at, 5, server.url("/gen"));
    if (auto at = target.find("{closed}"); at != std::string::npos)
        target.replace(at, 8, std::to_string(closed.port));
    auto r = on_socket(core, "GET", target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, MatchesRegex(c.body_pattern));
    if (c.status == 200) {
        // The probe is a HEAD request, so no body is fetched to measure the delay.
        EXPECT_THAT(server.last_head(), StartsWith("HEAD /gen HTTP/1.1\r\n"));
    }
}

// A successful delay is at least 1, because 0 is the value the history keeps for a failed test.
const std::string kDelay = "\\{\"delay\":[1-9][0-9]*\\}\n";
const std::string kFailed = "\\{\"message\":\"An error occurred in the delay test\"\\}\n";
const std::string kTimeout = "\\{\"message\":\"Timeout\"\\}\n";

// A test that fails gives 503 and one that runs out of time gives 504: US 03 needs 400 ms but is
// allowed 50, and a timeout of 0 has expired before it starts. The %2F in JP%2F02 keeps the slash
// inside the node name instead of splitting the path.
INSTANTIATE_TEST_SUITE_P(
    Mixed, DelayTests,
    ::testing::Values(
        DelayCase{"node", "/proxies/HK%2001/delay?timeout=3000&url={url}", 200, kDelay},
        DelayCase{"direct", "/proxies/DIRECT/delay?url={url}&timeout=3000", 200, kDelay},
        DelayCase{"group_through_its_choice", "/proxies/Proxy/delay?timeout=3000&url={url}", 200, kDelay},
        DelayCase{"unexpected_status_still_answers",
                  "/proxies/HK%2001/delay?timeout=3000&url={url}&expected=200", 200, kDelay},
        DelayCase{"provider_node", "/providers/proxies/default/HK%2001/healthcheck?url={url}&timeout=3000",
                  200, kDelay},
        DelayCase{"reject", "/proxies/REJECT/delay?timeout=3000&url={url}", 503, kFailed},
        DelayCase{"failing_node", "/proxies/JP%2F02/delay?timeout=3000&url={url}", 503, kFailed},
        DelayCase{"not_loopback", "/proxies/HK%2001/delay?timeout=3000&url=http://192.0.2.1/", 503, kFailed},
        DelayCase{"not_http", "/proxies/HK%2001/delay?timeout=3000&url=https://127.0.0.1:1/", 503, kFailed},
        DelayCase{"closed_port", "/proxies/HK%2001/delay?timeout=3000&url=http://127.0.0.1:{closed}/", 503,
                  kFailed},
        DelayCase{"slow_node", "/proxies/US%2003/delay?timeout=50&url={url}", 504, kTimeout},
        DelayCase{"zero_timeout", "/proxies/HK%2001/delay?timeout=0&url={url}", 504, kTimeout},
        DelayCase{"group_members", "/group/Proxy/delay?url={url}&timeout=150", 200,
                  "\\{\"Auto\":[0-9]+,\"DIRECT\":[0-9]+,\"HK 01\":[0-9]+\\}\n"},
        DelayCase{"group_all_failing", "/group/Backup/delay?url={url}&timeout=50", 504,
                  "\\{\"message\":\"get delay: all proxies timeout\"\\}\n"}));

TEST(Mixed, DelayTestsLeaveHistoryAndGroupTestsClearFixed) {
    LoopbackServer server(204);
    CoreUnderTest core(sample_config());
    ASSERT_TRUE(core.ready());
    std::string url = server.url("/gen");
    // The server answers 204, so this run misses its expected status while the next one meets it.
    // Both requests still return 200, and only the stored history tells them apart.
    ASSERT_EQ(
        on_socket(core, "GET", "/proxies/HK%2001/delay?timeout=3000&url=" + url + "&expected=200").status,
        200);
    ASSERT_EQ(
        on_socket(core, "GET", "/proxies/HK%2001/delay?timeout=3000&url=" + url + "&expected=204").status,
        200);
    auto node = json::parse(on_socket(core, "GET", "/proxies/HK%2001").body);
    EXPECT_TRUE(node["alive"]);
    ASSERT_EQ(node["history"].size(), 2u);
    // The node's overall history keeps the measured delay even for the run with the unexpected
    // status.
    EXPECT_GT(node["history"][0]["delay"].get<int>(), 0);
    EXPECT_THAT(node["history"][0]["time"].get<std::string>(), MatchesRegex("20[0-9-]+T[0-9:.]+Z"));
    // Per URL, the first test (expecting 200 from a 204 server) counts as failed.
    EXPECT_TRUE(node["extra"][url]["alive"]);
    EXPECT_EQ(node["extra"][url]["history"][0]["delay"], 0);
    EXPECT_GT(node["extra"][url]["history"][1]["delay"].get<int>(), 0);

    // Pins Auto to one node first, so that the empty "fixed" value below can only come from the
    // group test.
    ASSERT_EQ(on_socket(core, "PUT", "/proxies/Auto", R"({"name":"JP/02"})").status, 204);
    ASSERT_EQ(on_socket(core, "GET", "/group/Auto/delay?timeout=3000&url=" + url).status, 200);
    EXPECT_EQ(json::parse(on_socket(core, "GET", "/proxies/Auto").body)["fixed"], "");

    // A provider health check tests every node of the provider.
    ASSERT_EQ(on_socket(core, "GET", "/providers/proxies/default/healthcheck").status, 204);
    EXPECT_FALSE(json::parse(on_socket(core, "GET", "/proxies/US%2003").body)["alive"]);
}

}  // namespace
}  // namespace norvane::stub_core::testing
