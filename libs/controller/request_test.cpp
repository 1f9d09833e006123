/*
 * Checks how requests are prepared and how failed replies are worded, without sending anything.
 * Most tests run a table of cases: endpoint builds a config snapshot, send_controller_request
 * turns it into a request, and the URL, headers, error or deferred failure is compared with the
 * expected text. The reply tests fill an HttpReply by hand and pass it straight to
 * failed_reply_error, so no controller has to be running.
 */
#include "libs/controller/request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"

namespace norvane::controller {
namespace {

using ::testing::HasSubstr;

// Host, port and secret are unset by default, so each test names only what it depends on. The
// config is filled while still mutable and handed out as a pointer to const, the form
// send_controller_request takes.
std::shared_ptr<const ControllerConfig> endpoint(ControllerProtocol protocol,
                                                 std::optional<std::string> host = {},
                                                 std::optional<std::uint16_t> port = {},
                                                 std::optional<std::string> secret = {}) {
    auto config = std::make_shared<ControllerConfig>();
    config->protocol = protocol;
    config->socket_path = "/run/test/ctl.sock";
    config->external_host = std::move(host);
    config->external_port = port;
    config->secret = std::move(secret);
    config->client = *HttpClient::build(protocol, config->socket_path);
    return config;
}

// Finds the first header with exactly this name. An absent header gives nullopt, which keeps it
// distinct from one with an empty value.
std::optional<std::string> header(const PreparedRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return std::nullopt;
}

TEST(SendControllerRequest, BuildsTheUrlForEachTransport) {
    struct Case {
        ControllerProtocol protocol;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::string path;
        std::string url;
    };
    // The table covers paths with no, one and several leading slashes, the port 9090 used when
    // none is set, and an IPv6 host that keeps its brackets.
    const Case cases[] = {
        {ControllerProtocol::LocalSocket, {}, {}, "/version", "http://localhost/version"},
        {ControllerProtocol::LocalSocket, {}, {}, "version", "http://localhost/version"},
        {ControllerProtocol::LocalSocket, {}, {}, "///proxies", "http://localhost/proxies"},
        {ControllerProtocol::LocalSocket, {}, {}, "//", "http://localhost/"},
        // Host and port are ignored over the local socket.
        {ControllerProtocol::LocalSocket, "example.org", 1, "/rules", "http://localhost/rules"},
        {ControllerProtocol::Tcp, "127.0.0.1", {}, "/configs", "http://127.0.0.1:9090/configs"},
        {ControllerProtocol::Tcp, "[::1]", 7777, "group", "http://[::1]:7777/group"},
    };
    for (const auto& c : cases) {
        auto r = send_controller_request(endpoint(c.protocol, c.host, c.port), "GET", c.path);
        // An assertion rather than an expectation, because the lines below dereference the result.
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->url(), c.url);
        // The Host header stays "localhost" on the TCP rows too, whatever address the URL names.
        EXPECT_EQ(header(*r, "Host"), "localhost");
        EXPECT_EQ(header(*r, "Content-Type"), "application/json");
        EXPECT_FALSE(r->deferred);
    }
}

TEST(SendControllerRequest, SendsTheSecretOnlyOverTcpAndChecksItsBytes) {
    struct Case {
        ControllerProtocol protocol;
        std::string secret;
        bool ok;
        std::optional<std::string> authorization;
    };
    // The NUL row passes its length of 5, since a string built from the bare literal would stop at
    // the NUL and hold only "nul", which is accepted. Tab and bytes above 0x7F are valid; other
    // control bytes and 0x7F are not.
    const Case cases[] = {
        {ControllerProtocol::Tcp, "s3cret", true, "Bearer s3cret"},
        {ControllerProtocol::Tcp, "tab\there", true, "Bearer tab\there"},
        {ControllerProtocol::Tcp, "\xC3\xA9\xFF", true, "Bearer \xC3\xA9\xFF"},
        {ControllerProtocol::Tcp, "line\nfeed", false, {}},
        {ControllerProtocol::Tcp, std::string("nul\0x", 5), false, {}},
        {ControllerProtocol::Tcp, "del\x7F", false, {}},
        // The local socket never carries the secret, whatever it holds.
        {ControllerProtocol::LocalSocket, "line\nfeed", true, {}},
    };
    for (const auto& c : cases) {
        auto r = send_controller_request(endpoint(c.protocol, "127.0.0.1", {}, c.secret), "GET", "/proxies");
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().kind(), PluginErrorKind::InvalidHeaderValue);
            EXPECT_EQ(r.error().text(), "failed to parse header value");
            continue;
        }
        // On the local socket row the expected value is nullopt, so this also proves that the
        // header is absent.
        EXPECT_EQ(header(*r, "Authorization"), c.authorization);
    }
    // With no secret configured, TCP requests carry no Authorization header at all.
    auto none = send_controller_request(endpoint(ControllerProtocol::Tcp, "127.0.0.1"), "GET", "/proxies");
    EXPECT_FALSE(header(*none, "Authorization"));
}

TEST(SendControllerRequest, ReportsTheFirstFailureInOrder) {
    // Has to exist before the calls below, so that it sees what they log.
    logging::RecordCapture capture;
    // No host is found before the unsupported method.
    auto no_host = send_controller_request(endpoint(ControllerProtocol::Tcp), "HEAD", "/proxies");
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error().kind(), PluginErrorKind::MissingPathParameter);
    EXPECT_EQ(no_host.error().text(), "Missing external_host parameter");
    // The missing host returns before the method check, the step that logs.
    EXPECT_TRUE(capture.records().empty());

    // The lower-case "get" shows that the method is compared by case.
    for (std::string method : {"HEAD", "OPTIONS", "TRACE", "CONNECT", "get"}) {
        auto r = send_controller_request(endpoint(ControllerProtocol::LocalSocket), method, "/proxies");
        ASSERT_FALSE(r) << method;
        EXPECT_EQ(r.error().text(), "The " + method + " method not supported");
    }
    auto records = capture.records();
    // One record for each of the five refused methods, and none from the missing host.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].level, logging::Level::Error);
    EXPECT_EQ(records[0].message, "method not supported: HEAD");

    for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        EXPECT_TRUE(send_controller_request(endpoint(ControllerProtocol::LocalSocket), method, "/x"))
            << method;
    }
}

// A host with a space still yields a prepared request; the failure waits in `deferred`, where
// send_prepared would report it. The message names the whole URL with the default port, but not
// the cause "invalid host".
TEST(SendControllerRequest, AnUnparsableUrlFailsOnlyWhenSent) {
    auto r = send_controller_request(endpoint(ControllerProtocol::Tcp, "bad host"), "GET", "/proxies");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->deferred);
    EXPECT_EQ(r->deferred->message(), "builder error for url (http://bad host:9090/proxies)");
}

TEST(PreparedRequest, WritesQueryPairsFormEncodedInOrder) {
    auto r = send_controller_request(endpoint(ControllerProtocol::LocalSocket), "GET", "/proxies/a/delay");
    r->add_query("timeout", "2500");
    // Form encoding differs from path encoding: the space becomes "+" rather than "%20" and "*"
    // stays, while "~" becomes "%7E". The "&" and "=" inside the value are escaped, so they cannot
    // start another pair.
    r->add_query("url", "http://h:80/p?q=1&r=a b*~");
    EXPECT_EQ(
        r->url(),
        "http://localhost/proxies/a/delay?timeout=2500&url=http%3A%2F%2Fh%3A80%2Fp%3Fq%3D1%26r%3Da+b*%7E");
}

TEST(FailedReplyError, UsesTheControllerMessageOrTheContext) {
    const std::string url = "http://localhost/proxies";
    struct Case {
        unsigned status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {404, R"({"message":"Resource not found"})", "Failed Response, Resource not found"},
        {400, R"( {"other":1,"message":"Body invalid"} )", "Failed Response, Body invalid"},
        {500, "{}", "Failed Response, "},
        // The core repeats a subscription's names: escaped, they forge no log line.
        {400,
         R"({"message":"proxy A\u001b[2J\n[2026-12-19 00:00:00.000] INFO FORGED\u009b\u202e\\ not found"})",
         "Failed Response, proxy A\\u{1b}[2J\\n[2026-12-19 00:00:00.000] INFO FORGED\\u{9b}\\u{202e}\\\\ not "
         "found"},
        {401, "Unauthorized",
         "Failed Response, get all proxies failed, error decoding response body for url "
         "(http://localhost/proxies)"},
        {502, R"({"message":"x"} trailing)",
         "Failed Response, get all proxies failed, error decoding response body for url "
         "(http://localhost/proxies)"},
    };
    for (const auto& c : cases) {
        HttpReply reply;
        reply.status = c.status;
        reply.body = c.body;
        reply.body_read = true;
        auto e = failed_reply_error(reply, url, "get all proxies failed, ");
        EXPECT_EQ(e.kind(), PluginErrorKind::FailedResponse);
        EXPECT_EQ(e.text(), c.text) << c.body;
    }
    // A body that broke off: the text comes from body_failure, after the context. The inner cause
    // "operation timed out" does not show in it.
    HttpReply cut;
    cut.status = 500;
    cut.body_failure = http_decode_failure(url, Failure("operation timed out"));
    EXPECT_EQ(failed_reply_error(cut, url, "restart core failed, ").text(),
              "Failed Response, restart core failed, error decoding response body for url "
              "(http://localhost/proxies)");
}

TEST(Encoding, PathSegmentsKeepOnlyLettersAndDigits) {
    // The slash becomes "%2F", so a name holding one stays a single segment. Marks such as "-",
    // "." and "~" are encoded too, and a multi-byte character is encoded byte by byte. "%" itself
    // becomes "%25", so encoding a name twice would change it.
    const std::pair<std::string, std::string> cases[] = {
        {"HK 01/a", "HK%2001%2Fa"},
        {"a-b", "a%2Db"},
        {"x.y_z~", "x%2Ey%5Fz%7E"},
        {"\xE9\xA6\x99", "%E9%A6%99"},
        {"", ""},
        {"?#%", "%3F%23%25"},
        {"Az09", "Az09"},
    };
    for (const auto& [name, encoded] : cases) EXPECT_EQ(encode_path_segment(name), encoded) << name;
}

}  // namespace
}  // namespace norvane::controller
