/*
 * Exercises the HTTP client against local servers and proxies: trust roots and the second TLS
 * attempt, charsets, credentials, redirects, time limits and proxy routes. The fixture creates
 * certificate authorities once for the suite and registers two of them as the platform and the
 * shipped roots, so the authority that issues a server's certificate decides which attempt accepts
 * it. A typical test starts a TestServer with a canned answer, runs a client task to its end
 * through run, and then compares both the result and what the server recorded. Root files and
 * network sources are global state, so the fixture puts them back.
 */
#include "src/utils/net/http_client.hpp"
#include "libs/codec/base64.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/utils/net/network_sources.hpp"
#include "src/utils/net/tests/test_pki.hpp"
#include "src/utils/net/tests/test_servers.hpp"
#include "src/utils/net/text_codec.hpp"
#include "src/utils/net/tls_errors.hpp"
#include "src/utils/net/trust_roots.hpp"

namespace norvane::net {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::IssuedCert;
using testing::SeenRequest;
using testing::TestAuthority;
using testing::TestProxy;
using testing::TestServer;
using testing::TlsMode;

// Three throwaway authorities: one the platform trusts, one only the shipped
// bundle holds, and one nobody trusts.
class HttpClientTest : public ::testing::Test {
protected:
    // Runs once for the suite. The stranger's certificate is written to neither bundle, which is
    // what makes its servers untrusted in both attempts.
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        platform_ca_ = new TestAuthority("Platform Test Root");
        shipped_ca_ = new TestAuthority("Shipped Test Root");
        stranger_ca_ = new TestAuthority("Stranger Root");
        testing::write_bundle(dir_->path() / "platform.pem", {platform_ca_->cert_pem()});
        testing::write_bundle(dir_->path() / "shipped.pem", {shipped_ca_->cert_pem()});
        set_platform_roots_file(dir_->path() / "platform.pem");
        set_builtin_roots_file(dir_->path() / "shipped.pem");
    }
    static void TearDownTestSuite() {
        // The registered paths point into dir_, so they are cleared before the directory object is
        // deleted.
        set_platform_roots_file({});
        set_builtin_roots_file({});
        delete stranger_ca_;
        delete shipped_ca_;
        delete platform_ca_;
        delete dir_;
    }
    // Runs after a failed assertion as well, so a proxy source installed by one test does not
    // steer the next one.
    void TearDown() override { install_network_sources({}); }

    template <class T>
    static T run(runtime::Task<T> task) {
        // Drives the coroutine from ordinary test code and waits for its result.
        return runtime::global().block_on(std::move(task));
    }

    // The failure of building a client, if any (a client itself cannot leave the task).
    static runtime::Task<std::optional<Failure>> build_failure(HttpClientOptions options) {
        // The client lives and dies inside this coroutine; only the failure, or nullopt for
        // success, is handed out.
        auto client = co_await build_http_client(std::move(options));
        if (client) co_return std::nullopt;
        co_return client.error();
    }

    static testing::Responder reply(int status, std::string reason, std::string body,
                                    std::vector<std::string> headers = {}) {
        // Captures by value, so the responder owns its strings and stays valid after reply has
        // returned. It gives the same answer whatever the request says.
        return
            [=](const SeenRequest&) { return Answer{testing::http_response(status, reason, body, headers)}; };
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline TestAuthority* platform_ca_ = nullptr;
    static inline TestAuthority* shipped_ca_ = nullptr;
    static inline TestAuthority* stranger_ca_ = nullptr;
};

// The plain successful case over TLS, with a certificate from the platform root. Header lookup
// ignores case, and repeated fields are all kept in the order of arrival.
TEST_F(HttpClientTest, TrustedServerAnswersWithStatusHeadersAndBody) {
    auto cert = platform_ca_->issue_loopback();
    TestServer server(TlsMode::Modern, &cert,
                      reply(200, "OK", "proxies: []\n",
                            {"Subscription-Userinfo: upload=1; download=2", "X-Multi: a", "x-multi: b",
                             "Content-Type: text/yaml; charset=utf-8"}));
    auto response = run(send_http_get(server.origin() + "/sub", {}));
    ASSERT_TRUE(response) << response.error().render();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "proxies: []\n");
    EXPECT_EQ(response->headers.get("subscription-userinfo"), "upload=1; download=2");
    EXPECT_EQ(response->headers.get_all("X-MULTI"), (std::vector<std::string>{"a", "b"}));

    auto requests = server.requests();
    // A single recorded request shows that nothing was sent twice.
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.request_line, "GET /sub HTTP/1.1");
    EXPECT_EQ(seen.header("User-Agent"), kDefaultUserAgent);
    EXPECT_FALSE(seen.has_header("Authorization"));
}

// send_http_get hands back a 404 as a normal response with its body, whereas
// http_get_response_body turns the same answer into a failure.
TEST_F(HttpClientTest, StatusIsJudgedOnlyByTheBodyDownload) {
    auto cert = platform_ca_->issue_loopback();
    TestServer server(TlsMode::Modern, &cert, reply(404, "Gone Fishing", "missing"));
    auto text = run(send_http_get(server.origin() + "/x", {}));
    ASSERT_TRUE(text) << text.error().render();
    EXPECT_EQ(text->status, 404);
    EXPECT_EQ(text->body, "missing");

    auto body = run(http_get_response_body(server.origin() + "/x", 20s, ProxyChoice::None, false, 1000));
    ASSERT_FALSE(body);
    // The standard phrase, not the server's own.
    EXPECT_EQ(body.error().render(), "request failed with status 404 Not Found");
}

// The limit is inclusive: the ten-byte body passes with a limit of 10 and fails with 9.
TEST_F(HttpClientTest, BodyDownloadHonoursItsByteLimit) {
    auto cert = platform_ca_->issue_loopback();
    TestServer server(TlsMode::Modern, &cert, reply(200, "OK", "0123456789"));
    auto exact = run(http_get_response_body(server.origin(), 20s, ProxyChoice::None, false, 10));
    ASSERT_TRUE(exact) << exact.error().render();
    EXPECT_EQ(*exact, "0123456789");

    auto over = run(http_get_response_body(server.origin(), 20s, ProxyChoice::None, false, 9));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().render(), "response exceeded the 9 byte limit");
}

TEST_F(HttpClientTest, TextBodyIsDecodedByTheDeclaredCharset) {
    TestServer server(TlsMode::None, nullptr,
                      reply(200, "OK", "caf\xE9 \xFF", {"Content-Type: text/plain; charset=ISO-8859-1"}));
    auto response = run(send_http_get(server.origin(), {}));
    ASSERT_TRUE(response) << response.error().render();
    // In ISO-8859-1 each byte is one character, so E9 becomes C3 A9 and FF becomes C3 BF in UTF-8.
    EXPECT_EQ(response->body, "caf\xC3\xA9 \xC3\xBF");

    TestServer utf8(TlsMode::None, nullptr, reply(200, "OK", "ok\xFF"));
    auto lossy = run(send_http_get(utf8.origin(), {}));
    ASSERT_TRUE(lossy);
    // Without a declared charset the body is read as UTF-8; FF cannot occur there and is replaced
    // by U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(lossy->body, "ok\xEF\xBF\xBD");
}

// User info in the URL is percent-decoded and sent as a Basic field, not as part of the request
// line. In the first row %40 and %3A become "@" and ":", so only the first colon separates user
// and password.
TEST_F(HttpClientTest, UrlCredentialsBecomeBasicAuthorizationOnly) {
    struct Case {
        const char* userinfo;
        // nullopt means that no Authorization field is expected, as in the row with a password but
        // no user name.
        std::optional<std::string> credentials;  // before Base64
    };
    // The last row decodes to a valid character followed by the stray byte FF, which is replaced
    // by U+FFFD before the Base64 step.
    const Case cases[] = {
        {"user:p%40ss%3Aword@", "user:p@ss:word"},
        {"user@", "user:"},
        {":secret@", std::nullopt},
        {"%E4%B8%AD%FF:x@", "\xE4\xB8\xAD\xEF\xBF\xBD:x"},
    };
    for (const auto& c : cases) {
        TestServer server(TlsMode::None, nullptr, reply(200, "OK", "ok"));
        // The user info is put in by hand, in front of the address and the port the server is
        // listening on.
        auto url = "http://" + std::string(c.userinfo) + "127.0.0.1:" + std::to_string(server.port()) + "/p";
        auto response = run(send_http_get(url, {}));
        ASSERT_TRUE(response) << c.userinfo << ": " << response.error().render();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& seen = requests[0];
        EXPECT_EQ(seen.request_line, "GET /p HTTP/1.1") << c.userinfo;
        if (c.credentials) {
            EXPECT_EQ(seen.header("Authorization"), "Basic " + codec::base64_encode(*c.credentials))
                << c.userinfo;
        } else {
            EXPECT_FALSE(seen.has_header("Authorization")) << c.userinfo;
        }
    }
}

TEST_F(HttpClientTest, UserAgentMustBeAValidHeaderValue) {
    // The explicit length 5 keeps the zero byte and the "x" after it; a plain literal would end at
    // "nul", which is a valid value.
    for (const std::string& bad : std::vector<std::string>{"evil\r\nX-Injected: 1", "line\nfeed",
                                                           std::string("nul\0x", 5), "del\x7F"}) {
        HttpClientOptions options;
        options.user_agent = bad;
        // The value is rejected while the client is being built, so no server is needed here.
        auto error = run(build_failure(options));
        ASSERT_TRUE(error) << bad;
        EXPECT_NE(error->render().find("header value"), std::string::npos);
    }

    struct Case {
        std::string agent;
    };
    // An empty agent is sent as an empty field rather than left out, and a tab inside the value is
    // allowed.
    for (const auto& c : {Case{""}, Case{"Clash/1.0\twith tab"}}) {
        TestServer server(TlsMode::None, nullptr, reply(200, "OK", "ok"));
        HttpClientOptions options;
        options.user_agent = c.agent;
        auto response = run(send_http_get(server.origin(), options));
        ASSERT_TRUE(response) << response.error().render();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Asked separately, because an empty value alone would not show that the field was sent.
        EXPECT_TRUE(requests[0].has_header("User-Agent"));
        EXPECT_EQ(requests[0].header("User-Agent"), c.agent);
    }
}

// Other schemes fail in both entry points, and the message names the two accepted ones. Text that
// is no URL at all fails as well.
TEST_F(HttpClientTest, OnlyHttpAndHttpsAreAccepted) {
    for (const char* url :
         {"file:///etc/passwd", "ftp://127.0.0.1/x", "dict://127.0.0.1:2628/d:x", "gopher://h/"}) {
        auto response = run(send_http_get(url, {}));
        ASSERT_FALSE(response) << url;
        EXPECT_NE(response.error().render().find("only http and https"), std::string::npos)
            << response.error().render();
        auto body = run(http_get_response_body(url, 1s, ProxyChoice::None, false, 10));
        ASSERT_FALSE(body) << url;
    }
    EXPECT_FALSE(run(send_http_get("not a url", {})));
}

// Where the certificate comes from decides which attempt succeeds.
TEST_F(HttpClientTest, FallsBackToTheShippedRootsOnlyForCertificateFailures) {
    auto platform_cert = platform_ca_->issue_loopback();
    auto shipped_cert = shipped_ca_->issue_loopback();
    auto stranger_cert = stranger_ca_->issue_loopback();
    // One row of the table: the server's behaviour, whether checks are off, and the expected
    // outcome. The number of connections reveals how many attempts were made.
    struct Case {
        const char* what;
        TlsMode mode;
        const IssuedCert* cert;
        bool accept_invalid;
        bool succeeds;
        int connections;
        // The expected outermost message, or nullptr for rows that succeed.
        const char* outer_failure;
    };
    // A second connection means that the shipped roots were tried. With checks on, that happens
    // for an untrusted certificate and for a cut handshake; it does not happen when the first
    // attempt succeeds, when checks are off, or when the server speaks only TLS 1.0.
    const Case cases[] = {
        {"platform-trusted", TlsMode::Modern, &platform_cert, false, true, 1, nullptr},
        {"trusted only by the shipped bundle", TlsMode::Modern, &shipped_cert, false, true, 2, nullptr},
        {"untrusted", TlsMode::Modern, &stranger_cert, false, false, 2,
         "static webpki roots fallback failed after platform TLS verifier failed"},
        {"untrusted, checks off", TlsMode::Modern, &stranger_cert, true, true, 1, nullptr},
        {"handshake cut, checks off", TlsMode::CloseAtOnce, nullptr, true, false, 1, "Request failed"},
        {"handshake cut", TlsMode::CloseAtOnce, nullptr, false, false, 2,
         "static webpki roots fallback failed after platform TLS verifier failed"},
        {"TLS 1.0 only", TlsMode::Tls10Only, &platform_cert, false, false, 1, kLegacyTlsMessage.data()},
    };
    for (const auto& c : cases) {
        // A new server for each row, so its connection count starts at zero.
        TestServer server(c.mode, c.cert, reply(200, "OK", "body"));
        HttpClientOptions options;
        options.danger_accept_invalid_certs = c.accept_invalid;
        options.use_static_roots = true;  // ignored: the first attempt always uses the platform roots
        auto url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
        auto response = run(fetch_with_tls_fallback(url, options));
        EXPECT_EQ(response.has_value(), c.succeeds) << c.what;
        EXPECT_EQ(server.connections(), c.connections) << c.what;
        if (response) {
            EXPECT_EQ(response->body, "body") << c.what;
        } else if (c.outer_failure) {
            EXPECT_EQ(response.error().message(), c.outer_failure)
                << c.what << ": " << response.error().render();
        }
    }
}

// The certificate is good for the platform roots only. With use_static_roots a direct send must
// reject it, and as a certificate error, which shows that the platform file was not used as well.
TEST_F(HttpClientTest, ShippedRootsDoNotConsultTheSystemStore) {
    auto platform_cert = platform_ca_->issue_loopback();
    TestServer server(TlsMode::Modern, &platform_cert, reply(200, "OK", "body"));
    HttpClientOptions options;
    options.use_static_roots = true;
    auto response = run(send_http_get(server.origin(), options));
    ASSERT_FALSE(response);
    EXPECT_TRUE(is_tls_certificate_error(response.error())) << response.error().render();
}

// A server limited to TLS 1.0 gets its own outer message, with the general "Request failed" kept
// as its cause. The failure counts as a protocol version error and not as a certificate error.
TEST_F(HttpClientTest, LegacyTlsServerIsNamedForTheImport) {
    auto cert = platform_ca_->issue_loopback();
    TestServer server(TlsMode::Tls10Only, &cert, reply(200, "OK", "body"));
    auto response = run(send_http_get(server.origin(), {}));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), kLegacyTlsMessage);
    ASSERT_NE(response.error().cause(), nullptr);
    EXPECT_EQ(response.error().cause()->message(), "Request failed");
    EXPECT_TRUE(is_protocol_version_error(response.error()));
    EXPECT_FALSE(is_tls_certificate_error(response.error()));
    // The legacy message is passed on as it is, without the prefix that other failures get in the
    // refused-connection test.
    EXPECT_EQ(import_failure_detail(response.error()), kLegacyTlsMessage);

    auto body = run(http_get_response_body(server.origin(), 20s, ProxyChoice::None, false, 100));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), kLegacyTlsMessage);
}

TEST_F(HttpClientTest, RefusedConnectionGivesTheImportPrefixAndChain) {
    // The port is read while the server exists; leaving the block destroys the server, so the
    // later connection finds no listener on it.
    std::uint16_t closed_port;
    {
        TestServer gone(TlsMode::None, nullptr, reply(200, "OK", ""));
        closed_port = gone.port();
    }
    auto response = run(send_http_get("http://127.0.0.1:" + std::to_string(closed_port) + "/", {}));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Request failed");
    EXPECT_FALSE(is_tls_certificate_error(response.error()));
    // For a general failure the import text is the prefix followed by the whole rendered chain,
    // not just the outer message.
    EXPECT_EQ(import_failure_detail(response.error()), "导入订阅失败: " + response.error().render());
}

TEST_F(HttpClientTest, RedirectsKeepCredentialsWithinTheirOrigin) {
    // Declared before home, whose responder holds a reference to it, so that it is destroyed after
    // home.
    TestServer other(TlsMode::None, nullptr, reply(200, "OK", "elsewhere", {"X-Final: other"}));
    TestServer home(TlsMode::None, nullptr, [&](const SeenRequest& req) {
        // The trailing space makes the comparison cover the whole path: "/crossing" would not
        // match.
        if (req.request_line.starts_with("GET /cross ")) {
            return Answer{
                testing::http_response(302, "Found", "", {"Location: " + other.origin() + "/landed"})};
        }
        if (req.request_line.starts_with("GET /same ")) {
            return Answer{testing::http_response(301, "Moved", "", {"Location: /final", "X-Hop: 1"})};
        }
        return Answer{testing::http_response(200, "OK", "home", {"X-Final: home"})};
    });
    auto base = "http://user:pw@127.0.0.1:" + std::to_string(home.port());

    auto same = run(send_http_get(base + "/same", {}));
    ASSERT_TRUE(same) << same.error().render();
    EXPECT_EQ(same->status, 200);
    EXPECT_EQ(same->body, "home");
    // Only the final response's fields.
    EXPECT_FALSE(same->headers.get("X-Hop"));
    EXPECT_EQ(same->headers.get("X-Final"), "home");
    auto home_requests = home.requests();
    ASSERT_EQ(home_requests.size(), 2u);
    // Index 1 is the request for /final. The redirect stayed on the same host and port, so the
    // credentials went along.
    EXPECT_EQ(home_requests[1].header("Authorization"), "Basic " + codec::base64_encode("user:pw"));

    auto cross = run(send_http_get(base + "/cross", {}));
    ASSERT_TRUE(cross) << cross.error().render();
    EXPECT_EQ(cross->body, "elsewhere");
    auto other_requests = other.requests();
    ASSERT_EQ(other_requests.size(), 1u);
    EXPECT_EQ(other_requests[0].request_line, "GET /landed HTTP/1.1");
    EXPECT_FALSE(other_requests[0].has_header("Authorization"));
    EXPECT_FALSE(other_requests[0].has_header("Cookie"));
}

TEST_F(HttpClientTest, RedirectsStopAtTenAndNeverLeaveHttp) {
    int hops = 0;
    TestServer loop(TlsMode::None, nullptr, [&](const SeenRequest&) {
        ++hops;
        // Each answer points to a new path, /again1, /again2 and so on, so only the redirect limit
        // can end the chain and not a check for repeated URLs.
        return Answer{testing::http_response(302, "Found", "", {"Location: /again" + std::to_string(hops)})};
    });
    auto endless = run(send_http_get(loop.origin() + "/", {}));
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message(), "Request failed");
    EXPECT_EQ(hops, 11);  // the first request and ten redirects

    // A redirect is held to the scheme rule too: a file address as target makes the request fail
    // instead of being read.
    TestServer to_file(TlsMode::None, nullptr, reply(302, "Found", "", {"Location: file:///etc/passwd"}));
    auto escaped = run(send_http_get(to_file.origin() + "/", {}));
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().message(), "Request failed");
}

TEST_F(HttpClientTest, SlowServersRunIntoTheTimeLimit) {
    TestServer silent(TlsMode::None, nullptr, [](const SeenRequest&) { return Answer::silence(); });
    HttpClientOptions options;
    options.timeout = 200ms;
    auto response = run(send_http_get(silent.origin(), options));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Request failed");
    // Leaving out the first letter accepts both "Timeout" and "timeout".
    EXPECT_NE(response.error().render().find("imeout"), std::string::npos) << response.error().render();

    // The head arrives, the promised body never does. The limit leaves a
    // loaded machine the time to read the head, so that the body is what it cuts.
    TestServer stalling(TlsMode::None, nullptr, [](const SeenRequest&) {
        // Seven bytes of the promised hundred arrive. The status line and headers are complete, so
        // the failure belongs to the body and carries a different message from the silent
        // server's.
        return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true};
    });
    options.timeout = 2s;
    auto body = run(send_http_get(stalling.origin(), options));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "Failed to read response body");
}

// The limit comes from the task wrapper here, not from the client options. An empty outcome means
// that the wrapper gave up after 100 ms, although the server had not answered.
TEST_F(HttpClientTest, TaskTimeOutStopsTheTransfer) {
    TestServer silent(TlsMode::None, nullptr, [](const SeenRequest&) { return Answer::silence(); });
    auto outcome = run(runtime::with_timeout(send_http_get(silent.origin(), {}), 100ms));
    EXPECT_FALSE(outcome.has_value());
}

TEST_F(HttpClientTest, RoutesFollowTheProxyChoice) {
    TestProxy proxy;
    auto cert = platform_ca_->issue_loopback();
    TestServer secure(TlsMode::Modern, &cert, reply(200, "OK", "secure"));
    TestServer plain(TlsMode::None, nullptr, reply(200, "OK", "plain"));

    struct Case {
        const char* what;
        ProxyChoice choice;
        std::optional<SystemProxyRecord> system;
        // Tells whether both requests of the row are expected at the proxy or none of them.
        bool through_proxy;
    };
    // The system choice goes through the proxy only when a record exists and is switched on; a
    // disabled or missing record leads to a direct connection.
    const Case cases[] = {
        {"none", ProxyChoice::None, std::nullopt, false},
        {"mixed port", ProxyChoice::Localhost, std::nullopt, true},
        {"system proxy on", ProxyChoice::System, SystemProxyRecord{"127.0.0.1", proxy.port(), true}, true},
        {"system proxy off", ProxyChoice::System, SystemProxyRecord{"127.0.0.1", proxy.port(), false}, false},
        {"system proxy unreadable", ProxyChoice::System, std::nullopt, false},
    };
    for (const auto& c : cases) {
        NetworkSources sources;
        auto port = proxy.port();
        sources.mixed_port = [port]() -> runtime::Task<std::uint16_t> { co_return port; };
        sources.system_proxy = [system = c.system] { return system; };
        install_network_sources(sources);
        // The proxy is shared by all rows and keeps its records, so each row looks only at the
        // entries added after this point.
        auto before = proxy.heads().size();
        HttpClientOptions options;
        options.proxy = c.choice;
        auto s = run(send_http_get(secure.origin() + "/s", options));
        ASSERT_TRUE(s) << c.what << ": " << s.error().render();
        EXPECT_EQ(s->body, "secure");
        // The credentials in this URL must not show up in the request line that the proxy sees,
        // which is checked below.
        auto p = run(send_http_get("http://u:pw@127.0.0.1:" + std::to_string(plain.port()) + "/p", options));
        ASSERT_TRUE(p) << c.what << ": " << p.error().render();
        EXPECT_EQ(p->body, "plain");
        auto heads = proxy.heads();
        if (!c.through_proxy) {
            EXPECT_EQ(heads.size(), before) << c.what;
            continue;
        }
        ASSERT_EQ(heads.size(), before + 2) << c.what;
        // For https the proxy is asked for a tunnel to host and port, so the path /s does not
        // appear in this line.
        EXPECT_EQ(
            heads[before].rfind("CONNECT 127.0.0.1:" + std::to_string(secure.port()) + " HTTP/1.1\r\n", 0),
            0u)
            << heads[before];
        // For plain http the proxy receives the absolute URL, here without the user info.
        EXPECT_EQ(heads[before + 1].rfind(
                      "GET http://127.0.0.1:" + std::to_string(plain.port()) + "/p HTTP/1.1\r\n", 0),
                  0u)
            << heads[before + 1];
    }
}

// No source for the mixed port is installed, so building the client has to fail with a message
// that names it, instead of falling back to a direct route.
TEST_F(HttpClientTest, MixedPortRouteFailsClearlyWithoutConfiguration) {
    HttpClientOptions options;
    options.proxy = ProxyChoice::Localhost;
    auto error = run(build_failure(options));
    ASSERT_TRUE(error);
    EXPECT_NE(error->render().find("mixed port"), std::string::npos);
}

// Proxy variables of the environment must not redirect or bypass our routes.
TEST_F(HttpClientTest, EnvironmentProxyVariablesAreIgnored) {
    // Would record a head if a route followed the environment; the check at the end expects it to
    // have seen nothing.
    TestProxy env_proxy(TestProxy::Mode::Refuse407);
    TestProxy mixed;
    TestServer plain(TlsMode::None, nullptr, reply(200, "OK", "plain"));
    auto env_url = "http://127.0.0.1:" + std::to_string(env_proxy.port());
    const char* names[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy",  "no_proxy",    "NO_PROXY"};
    for (const char* n : names) setenv(n, env_url.c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);

    auto direct = run(send_http_get(plain.origin(), {}));
    NetworkSources sources;
    auto port = mixed.port();
    sources.mixed_port = [port]() -> runtime::Task<std::uint16_t> { co_return port; };
    install_network_sources(sources);
    HttpClientOptions options;
    options.proxy = ProxyChoice::Localhost;
    auto proxied = run(send_http_get(plain.origin(), options));

    // Removed before the first assertion, because a failing one returns at once and would leave
    // the variables set for later tests.
    for (const char* n : names) unsetenv(n);
    ASSERT_TRUE(direct) << direct.error().render();
    ASSERT_TRUE(proxied) << proxied.error().render();
    EXPECT_TRUE(env_proxy.heads().empty());
    // Exactly one head: the direct request did not pass through the mixed port, and the proxied
    // one did.
    EXPECT_EQ(mixed.heads().size(), 1u);
}

}  // namespace
}  // namespace norvane::net
