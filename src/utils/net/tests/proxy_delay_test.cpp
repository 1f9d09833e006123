/*
 * Checks the two delay entry points against loopback servers and proxies: measure_proxy_delay
 * returns a delay or an error, while test_delay turns a failure or a timeout into
 * kDelayUnreachable. A test first calls route to install the network sources that decide between
 * proxy and direct connection, then blocks on the task and inspects what the servers, the proxy or
 * the log recorded. Trust roots are set once for the suite, but the sources are process-wide state
 * cleared after each test. The last test depends on that clearing.
 */
#include "src/utils/net/proxy_delay.hpp"

#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "src/utils/net/network_sources.hpp"
#include "src/utils/net/tests/test_pki.hpp"
#include "src/utils/net/tests/test_servers.hpp"
#include "src/utils/net/trust_roots.hpp"

namespace norvane::net {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::SeenRequest;
using testing::TestAuthority;
using testing::TestProxy;
using testing::TestServer;
using testing::TlsMode;

// The shipped bundle holds one throwaway root; a second one stands for a
// private authority that only the system's store trusts.
class ProxyDelayTest : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share two authorities and their bundle files. The two
    // roots go to different files, which lets a test tell whether a certificate was checked
    // against the built-in or the platform roots.
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        shipped_ca_ = new TestAuthority("Shipped Test Root");
        private_ca_ = new TestAuthority("Private Company Root");
        testing::write_bundle(dir_->path() / "shipped.pem", {shipped_ca_->cert_pem()});
        testing::write_bundle(dir_->path() / "system.pem", {private_ca_->cert_pem()});
        set_builtin_roots_file(dir_->path() / "shipped.pem");
        set_platform_roots_file(dir_->path() / "system.pem");
    }
    static void TearDownTestSuite() {
        // Drop both overrides before the directory holding their files is deleted, so that neither
        // setting is left naming a missing file.
        set_builtin_roots_file({});
        set_platform_roots_file({});
        delete private_ca_;
        delete shipped_ca_;
        delete dir_;
    }
    void TearDown() override { install_network_sources({}); }

    // Replaces the installed sources, so a test can call it again to switch routes halfway. The
    // lambdas capture by value because they are called after this function has returned.
    static void route(bool system_proxy, bool tun, std::uint16_t mixed_port) {
        NetworkSources sources;
        sources.mixed_port = [mixed_port]() -> runtime::Task<std::uint16_t> { co_return mixed_port; };
        sources.route_settings = [=] { return ProxyRouteSettings{system_proxy, tun}; };
        install_network_sources(sources);
    }

    template <class T>
    static T run(runtime::Task<T> task) {
        return runtime::global().block_on(std::move(task));
    }

    // Keeps just the Error records, so messages at other levels do not disturb the counts in the
    // tests.
    static std::vector<logging::CapturedRecord> errors(const logging::RecordCapture& capture) {
        std::vector<logging::CapturedRecord> out;
        for (auto& r : capture.records())
            if (r.level == logging::Level::Error) out.push_back(r);
        return out;
    }

    static testing::Responder ok() {
        return [](const SeenRequest&) { return Answer{testing::http_response(200, "OK", "")}; };
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline TestAuthority* shipped_ca_ = nullptr;
    static inline TestAuthority* private_ca_ = nullptr;
};

// Both spellings of the loopback host go through the same server, so its certificate has to be
// valid for the name and for the address.
TEST_F(ProxyDelayTest, SecureAddressIsTimedToTheHandshakeThroughTheTunnel) {
    auto cert = shipped_ca_->issue_loopback();
    TestServer server(TlsMode::Modern, &cert, ok());
    TestProxy proxy;
    route(true, false, proxy.port());
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto authority = host + ":" + std::to_string(server.port());
        // The proxy keeps its heads across both passes, so the check is relative: the first pass
        // expects one head in total, the second two. A retry or an extra connection would break
        // it.
        auto before = proxy.heads().size();
        auto delay = run(measure_proxy_delay("https://" + authority + "/generate_204"));
        ASSERT_TRUE(delay) << host << ": " << delay.error().render();
        EXPECT_GE(*delay, 1u);
        EXPECT_LT(*delay, kDelayUnreachable);
        auto heads = proxy.heads();
        ASSERT_EQ(heads.size(), before + 1);
        EXPECT_EQ(heads.back(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    }
    // Nothing is sent after the handshake.
    EXPECT_TRUE(server.requests().empty());
}

// The refusal ends the measurement at the CONNECT, so the test needs no contact with the named
// host. The expected head also shows that the host is lower-cased and that the port is written out
// although the address has none.
TEST_F(ProxyDelayTest, SecureAddressWithoutPortAsksTheProxyForPort443) {
    TestProxy proxy(TestProxy::Mode::Refuse407);
    route(true, false, proxy.port());
    auto delay = run(measure_proxy_delay("https://www.Example.com/"));
    ASSERT_FALSE(delay);
    EXPECT_EQ(delay.error().render(), "Proxy CONNECT failed");
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0], "CONNECT www.example.com:443 HTTP/1.1\r\nHost: www.example.com:443\r\n\r\n");
}

TEST_F(ProxyDelayTest, PlainAddressSendsHeadThroughTheProxyOrDirectly) {
    TestServer server(TlsMode::None, nullptr, ok());
    TestProxy proxy;
    auto port = std::to_string(server.port());
    auto url = "http://127.0.0.1:" + port + "/a/b?q=1";

    // The same address is measured twice, first through the proxy and then directly, because the
    // two routes send different request lines.
    route(false, true, proxy.port());  // TUN mode alone routes through the core
    auto proxied = run(measure_proxy_delay(url));
    ASSERT_TRUE(proxied) << proxied.error().render();
    EXPECT_GE(*proxied, 1u);
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    // A proxy gets the absolute address in the request line, path and query included. The Host
    // header carries no port, even though the address has one.
    EXPECT_EQ(heads[0], "HEAD " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");

    route(false, false, proxy.port());
    auto direct = run(measure_proxy_delay(url));
    ASSERT_TRUE(direct) << direct.error().render();
    // Still the one head from the first run, which shows that the direct run bypassed the proxy.
    EXPECT_EQ(proxy.heads().size(), 1u);
    auto requests = server.requests();
    // The server has seen both runs: index 0 came through the proxy and index 1 directly.
    ASSERT_EQ(requests.size(), 2u);
    // The direct request asks for the root, so "/a/b?q=1" from the address does not appear in it.
    EXPECT_EQ(requests[1].request_line, "HEAD / HTTP/1.1");
    EXPECT_EQ(requests[1].header("Host"), "127.0.0.1");
    EXPECT_EQ(requests[1].header("Connection"), "close");
}

TEST_F(ProxyDelayTest, ServerThatClosesAfterTheHeadCountsAsAnswered) {
    TestServer closing(TlsMode::None, nullptr, [](const SeenRequest&) { return Answer{}; });
    // With both flags off the route is direct, and the mixed port given here must play no part.
    route(false, false, 1);
    // Any scheme but https is plain HTTP.
    auto delay = run(measure_proxy_delay("ftp://127.0.0.1:" + std::to_string(closing.port()) + "/file"));
    ASSERT_TRUE(delay) << delay.error().render();
    EXPECT_GE(*delay, 1u);
    EXPECT_EQ(closing.requests().size(), 1u);
}

// The passing half of the root check. The "private authority" case in the failure table is the
// other half: its root is in the platform file, yet the handshake must be rejected.
TEST_F(ProxyDelayTest, DirectSecureAddressNeedsTheShippedRoots) {
    auto shipped = shipped_ca_->issue_loopback();
    TestServer good(TlsMode::Modern, &shipped, ok());
    route(false, false, 1);
    auto delay = run(measure_proxy_delay("https://localhost:" + std::to_string(good.port()) + "/"));
    ASSERT_TRUE(delay) << delay.error().render();
    EXPECT_GE(*delay, 1u);
}

TEST_F(ProxyDelayTest, FailuresAnswerTheUnreachableValueAndLogOnce) {
    auto private_cert = private_ca_->issue_loopback();
    // Signed by the shipped root but issued for another name, so the name is the one thing wrong
    // with it.
    auto shipped_cert = shipped_ca_->issue("other", {"other.test"}, {});
    TestServer private_server(TlsMode::Modern, &private_cert, ok());
    TestServer wrong_name(TlsMode::Modern, &shipped_cert, ok());
    TestProxy refusing(TestProxy::Mode::Refuse407);
    TestProxy short_reply(TestProxy::Mode::ShortReply);
    TestProxy accepting(TestProxy::Mode::Accept);
    // Leaving the block destroys the server, which leaves a port number where nothing listens any
    // more.
    std::uint16_t closed_port;
    {
        TestServer gone(TlsMode::None, nullptr, ok());
        closed_port = gone.port();
    }
    auto local = [](std::uint16_t port, const char* path = "/") {
        return "https://localhost:" + std::to_string(port) + path;
    };
    struct Case {
        const char* what;
        std::string url;
        bool proxied;
        std::uint16_t mixed_port;
        std::string failure;  // the start of the logged failure
    };
    // For the proxied cases the last number is the port of the proxy under test; the direct ones
    // pass 0. Where local(1) is the target, the failure comes from the proxy side, so nothing has
    // to listen on port 1.
    const Case cases[] = {
        {"no host", "data:text/plain,hi", false, 0, "Invalid URL: no host"},
        {"proxy answers 407", local(1), true, refusing.port(), "Proxy CONNECT failed"},
        {"proxy answers two bytes", local(1), true, short_reply.port(), "Proxy CONNECT failed"},
        {"host is no DNS name", "https://-bad-.example/", true, accepting.port(),
         "Invalid DNS name: -bad-.example"},
        {"private authority", local(private_server.port()), false, 0, "invalid peer certificate"},
        {"name mismatch", local(wrong_name.port()), false, 0, "invalid peer certificate"},
        {"refused port", "http://127.0.0.1:" + std::to_string(closed_port) + "/", false, 0, ""},
        {"refused mixed port", local(1), true, closed_port, ""},
    };
    for (const auto& c : cases) {
        route(c.proxied, false, c.mixed_port);
        // A new capture for each case keeps the count below at one record per failure instead of
        // adding up over the table.
        logging::RecordCapture capture;
        auto answer = run(test_delay(c.url));
        EXPECT_EQ(answer, kDelayUnreachable) << c.what;
        auto logged = errors(capture);
        ASSERT_EQ(logged.size(), 1u) << c.what;
        const std::string prefix = "[Cmd] get clash delay failed: ";
        // rfind with position 0 is a starts-with test. For "no host" the message must begin with
        // "[Cmd] get clash delay failed: Invalid URL: no host".
        EXPECT_EQ(logged[0].message.rfind(prefix + c.failure, 0), 0u) << c.what << ": " << logged[0].message;
        // The two refused-port cases have an empty expected text, so the check above covers just
        // the prefix for them. This one still demands some reason after it.
        EXPECT_GT(logged[0].message.size(), prefix.size()) << c.what;
    }
}

TEST_F(ProxyDelayTest, SilentServerRunsOutTheLimitWithoutLogging) {
    TestServer silent(TlsMode::None, nullptr, [](const SeenRequest&) { return Answer::silence(); });
    TestProxy proxy;
    auto plain = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    // The plain server waits for a request head, so a TLS client hello stays unanswered.
    auto secure = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    struct Case {
        std::string url;
        bool proxied;
    };
    // Covers plain and secure addresses, each direct and proxied, since the limit has to cut off a
    // wait at different stages.
    for (const auto& c : {Case{plain, false}, Case{plain, true}, Case{secure, false}, Case{secure, true}}) {
        route(c.proxied, false, proxy.port());
        logging::RecordCapture capture;
        auto answer = run(test_delay(c.url, DelayTestOptions{150ms}));
        EXPECT_EQ(answer, kDelayUnreachable) << c.url;
        // Running out of time gives the same value as a failure but must leave no error record,
        // unlike the cases in the table above.
        EXPECT_TRUE(errors(capture).empty()) << c.url;
    }
}

// Makes no call to route, so it runs with the empty sources that TearDown leaves, or with none
// installed when run alone. A fallback to a direct connection would yield a connection error for
// port 1 instead of the expected text.
TEST_F(ProxyDelayTest, MissingSettingsAreAFailureNotADirectRoute) {
    auto delay = run(measure_proxy_delay("http://127.0.0.1:1/"));
    ASSERT_FALSE(delay);
    EXPECT_NE(delay.error().render().find("proxy settings are not known"), std::string::npos);
}

}  // namespace
}  // namespace norvane::net
