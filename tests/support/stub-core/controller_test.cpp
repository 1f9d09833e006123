// The controller's routes, authentication and state, driven over its
// Unix socket and TCP with libcurl.
#include "tests/support/stub-core/testing/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace norvane::stub_core::testing {
namespace {

using ::testing::HasSubstr;

// Port 0 has the kernel pick a free TCP port, so tests take the real address from core.tcp(). Only
// tests that go over TCP have to present the secret.
const std::string kControllerConfig = "external-controller: 127.0.0.1:0\nsecret: s3cret\n";

// One request and the reply it must get. Fields left out at the end of a row mean an exact body of
// type application/json. A row for an empty 204 has to write out false to reach content_type,
// where "" means the header must be missing.
struct Exchange {
    std::string method, target, body;
    long status;
    std::string reply;  // exact body, or a part of it when `part` is set
    bool part = false;
    std::string content_type = "application/json";
};

// All rows run in order against one core, so earlier rows set up later ones. The PATCH to Global
// and WARNING is what the second GET /configs row reads back, in lower case. The three refused
// PATCH rows between them must leave both values alone. A row that changes state cannot be moved
// without checking the reads after it.
TEST(Controller, RoutesAnswerLikeTheCore) {
    CoreUnderTest core(sample_config(kControllerConfig));
    ASSERT_TRUE(core.ready());
    // Names are percent-decoded after routing: JP%2F02 reaches the proxy JP/02 instead of
    // splitting the path at the slash. JSON keys match in any case, hence the accepted "NAME" and
    // "Mode". DELETE on Proxy is refused and on Auto accepted even with nothing fixed, as in
    // Core::unfix. HK 01 exists but is no group, so the /group routes answer 404 for it.
    const std::vector<Exchange> table = {
        {"GET", "/", "", 200, "{\"hello\":\"mihomo\"}\n"},
        {"GET", "/version", "", 200, "{\"meta\":true,\"version\":\"v1.19.0\"}\n"},
        {"GET", "/proxies", "", 200, "\"GLOBAL\":{\"alive\":true,\"all\":[\"DIRECT\",\"REJECT\",", true},
        {"GET", "/proxies/HK%2001", "", 200, "\"name\":\"HK 01\"", true},
        {"GET", "/proxies/JP%2F02", "", 200, "\"type\":\"Vmess\"", true},
        {"GET", "/proxies/nope", "", 404, "{\"message\":\"Resource not found\"}\n"},
        {"PUT", "/proxies/Proxy", "{\"name\":\"US 03\"}", 204, "", false, ""},
        {"PUT", "/proxies/Proxy", "{\"NAME\":\"JP/02\"}", 204, "", false, ""},
        {"PUT", "/proxies/Proxy", "{\"name\":\"nope\"}", 400,
         "{\"message\":\"Selector update error: proxy not exist\"}\n"},
        {"PUT", "/proxies/Proxy", "not json", 400, "{\"message\":\"Body invalid\"}\n"},
        {"PUT", "/proxies/Proxy", "", 400, "{\"message\":\"Body invalid\"}\n"},
        {"PUT", "/proxies/Spread", "{\"name\":\"HK 01\"}", 400, "{\"message\":\"Must be a Selector\"}\n"},
        {"PUT", "/proxies/nope", "{\"name\":\"HK 01\"}", 404, "{\"message\":\"Resource not found\"}\n"},
        {"DELETE", "/proxies/Proxy", "", 400, "{\"message\":\"Body invalid\"}\n"},
        {"DELETE", "/proxies/Auto", "", 204, "", false, ""},
        {"GET", "/group", "", 200, "{\"proxies\":[{", true},
        {"GET", "/group/Auto", "", 200, "\"type\":\"URLTest\"", true},
        {"GET", "/group/HK%2001", "", 404, "{\"message\":\"Resource not found\"}\n"},
        {"GET", "/providers/proxies", "", 200, "{\"providers\":{\"default\":{\"expectedStatus\":\"*\",",
         true},
        {"GET", "/providers/proxies/default", "", 200, "\"vehicleType\":\"Compatible\"", true},
        {"GET", "/providers/proxies/nope", "", 404, "{\"message\":\"Resource not found\"}\n"},
        {"PUT", "/providers/proxies/default", "", 204, "", false, ""},
        {"GET", "/providers/proxies/default/US%2003", "", 200, "\"smux\":true", true},
        {"GET", "/providers/proxies/default/Proxy", "", 404, "{\"message\":\"Resource not found\"}\n"},
        {"GET", "/providers/rules", "", 200, "{\"providers\":{}}\n"},
        {"PUT", "/providers/rules/nope", "", 404, "{\"message\":\"Resource not found\"}\n"},
        {"GET", "/rules", "", 200,
         "{\"rules\":[{\"type\":\"DomainSuffix\",\"payload\":\"example.com\",\"proxy\":\"Proxy\",\"size\":-1}"
         ",",
         true},
        {"GET", "/connections", "", 200,
         "{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":null,\"memory\":0}\n"},
        {"DELETE", "/connections", "", 204, "", false, ""},
        {"DELETE", "/connections/0f9a", "", 204, "", false, ""},
        {"POST", "/cache/fakeip/flush", "", 204, "", false, ""},
        {"POST", "/cache/dns/flush", "", 404, "404 page not found\n", false, "text/plain; charset=utf-8"},
        {"GET", "/dns/query?name=localhost&type=A", "", 200, "\"data\":\"127.0.0.1\"", true},
        {"GET", "/dns/query?name=localhost&type=BOGUS", "", 400, "{\"message\":\"invalid query type\"}\n"},
        {"POST", "/configs/geo", "", 204, "", false, ""},
        {"POST", "/upgrade/geo", "", 204, "", false, ""},
        {"POST", "/upgrade/ui", "", 200, "{\"status\":\"ok\"}\n"},
        {"GET", "/configs", "", 200,
         "{\"port\":0,\"socks-port\":0,\"redir-port\":0,\"tproxy-port\":0,\"mixed-port\":0,", true},
        {"PATCH", "/configs", "{\"Mode\":\"Global\",\"log-level\":\"WARNING\"}", 204, "", false, ""},
        {"PATCH", "/configs", "{\"mode\":\"sideways\"}", 400, "{\"message\":\"Body invalid\"}\n"},
        {"PATCH", "/configs", "{\"mixed-port\":\"7890\"}", 400, "{\"message\":\"Body invalid\"}\n"},
        {"PATCH", "/configs", "{\"lan-allowed-ips\":[\"10.0.0.0/33\"]}", 400,
         "{\"message\":\"Body invalid\"}\n"},
        {"GET", "/configs", "", 200, "\"mode\":\"global\",\"unified-delay\":false,\"log-level\":\"warning\"",
         true},
        {"GET", "/nothing", "", 404, "404 page not found\n", false, "text/plain; charset=utf-8"},
        {"POST", "/version", "", 405, "", false, ""},
        {"GET", "/restart", "", 405, "", false, ""},
        {"GET", "/proxies/Proxy/delay", "", 400, "{\"message\":\"Body invalid\"}\n"},
        {"GET", "/proxies/Proxy/delay?timeout=40000&url=http://127.0.0.1:1/", "", 400,
         "{\"message\":\"Body invalid\"}\n"},
        {"GET", "/proxies/Proxy/delay?timeout=100&expected=2x", "", 400, "{\"message\":\"Body invalid\"}\n"},
        {"GET", "/group/Proxy/delay?timeout=abc", "", 400, "{\"message\":\"Body invalid\"}\n"},
        {"GET", "/group/HK%2001/delay?timeout=100", "", 404, "{\"message\":\"Resource not found\"}\n"},
        {"GET", "/logs?level=warn", "", 400, "{\"message\":\"Body invalid\"}\n"},
    };
    for (const auto& e : table) {
        // Method and target name the failing row. Rows that differ only in their body, such as the
        // PUTs to /proxies/Proxy, share a label and are told apart by the values in the failure
        // message.
        SCOPED_TRACE(e.method + " " + e.target);
        auto r = on_socket(core, e.method, e.target, e.body);
        EXPECT_EQ(r.status, e.status);
        if (e.part) {
            EXPECT_THAT(r.body, HasSubstr(e.reply));
        } else {
            EXPECT_EQ(r.body, e.reply);
        }
        if (e.content_type.empty()) {
            // Asking for the key itself tells a header that was not sent from one sent with an
            // empty value.
            EXPECT_FALSE(r.headers.contains("content-type"));
        } else {
            EXPECT_EQ(r.headers["content-type"], e.content_type);
        }
    }
}

// A choice made by PUT has to show up in every view of the group: the single proxy, the group
// route and the full listing. Proxy shows the plain choice, Backup the pinned one that can be
// lifted again.
TEST(Controller, ChoicesFollowTheRequests) {
    CoreUnderTest core(sample_config());
    ASSERT_TRUE(core.ready());
    EXPECT_THAT(on_socket(core, "GET", "/proxies/Proxy").body, HasSubstr("\"now\":\"HK 01\""));
    EXPECT_EQ(on_socket(core, "PUT", "/proxies/Proxy", R"({"name":"Auto"})").status, 204);
    EXPECT_THAT(on_socket(core, "GET", "/proxies/Proxy").body, HasSubstr("\"now\":\"Auto\""));
    EXPECT_THAT(on_socket(core, "GET", "/group/Proxy").body, HasSubstr("\"now\":\"Auto\""));
    // Matching name and now as neighbours ties the value to the right group in the long listing.
    // It works because the keys of a proxy are sorted and no key falls between those two.
    EXPECT_THAT(on_socket(core, "GET", "/proxies").body, HasSubstr("\"name\":\"Proxy\",\"now\":\"Auto\""));

    // Backup has a "fixed" field, which proxy_json writes for URLTest and Fallback groups only.
    // The PUT therefore pins a member there, and current_member puts the pin ahead of its own
    // pick. After DELETE clears it, "now" goes back to the group's pick, JP/02.
    EXPECT_EQ(on_socket(core, "PUT", "/proxies/Backup", R"({"name":"US 03"})").status, 204);
    auto fixed = on_socket(core, "GET", "/proxies/Backup").body;
    EXPECT_THAT(fixed, HasSubstr("\"fixed\":\"US 03\""));
    EXPECT_THAT(fixed, HasSubstr("\"now\":\"US 03\""));
    EXPECT_EQ(on_socket(core, "DELETE", "/proxies/Backup").status, 204);
    auto unfixed = on_socket(core, "GET", "/proxies/Backup").body;
    EXPECT_THAT(unfixed, HasSubstr("\"fixed\":\"\""));
    EXPECT_THAT(unfixed, HasSubstr("\"now\":\"JP/02\""));
}

// Most rows ask for the same path, so each carries a name of its own to label its failures.
struct AuthCase {
    std::string name, target;
    std::vector<std::string> headers;
    long status;
};

// The same secret is in force for both listeners. The table goes over TCP, and the last request
// repeats /version over the Unix socket without any header.
TEST(Controller, TcpChecksTheSecretAndTheSocketDoesNot) {
    CoreUnderTest core(sample_config(kControllerConfig));
    ASSERT_TRUE(core.ready());
    ASSERT_FALSE(core.tcp().empty());
    // The header must match to the letter: a lower-case scheme or a missing space is refused even
    // with the right secret. The two 404-like paths differ in where the check sits. /nothing
    // matches no route and is answered without one, while /cache/nothing lies under a mounted
    // prefix whose check runs before the lookup inside it.
    const std::vector<AuthCase> table = {
        {"no header", "/version", {}, 401},
        {"wrong secret", "/version", {"Authorization: Bearer nope"}, 401},
        {"scheme is exact", "/version", {"Authorization: bearer s3cret"}, 401},
        {"no space", "/version", {"Authorization: Bearers3cret"}, 401},
        {"bearer", "/version", {"Authorization: Bearer s3cret"}, 200},
        {"token only on websocket upgrades", "/version?token=s3cret", {}, 401},
        {"unknown path needs none", "/nothing", {}, 404},
        {"mounted prefix checks first", "/cache/nothing", {}, 401},
        {"stream route", "/logs", {}, 401},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        HttpCall call;
        call.url = "http://" + core.tcp() + c.target;
        call.headers = c.headers;
        auto r = http(call);
        EXPECT_EQ(r.status, c.status);
        // Every refusal has the same JSON body, whichever way the header was wrong. The 200 and
        // 404 rows are judged by status alone.
        if (c.status == 401) {
            EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
        }
    }
    EXPECT_EQ(on_socket(core, "GET", "/version").status, 200);
}

// A browser sends its preflight without credentials, so the OPTIONS request carries no
// Authorization header and must still get 200. Were the secret checked first, a web page could
// never get as far as the real PATCH.
TEST(Controller, CorsAnswersPreflightAndMarksReplies) {
    CoreUnderTest core(sample_config(kControllerConfig));
    ASSERT_TRUE(core.ready());
    HttpCall pre;
    pre.method = "OPTIONS";
    pre.url = "http://" + core.tcp() + "/configs";
    pre.headers = {"Origin: http://ui.test", "Access-Control-Request-Method: PATCH",
                   "Access-Control-Request-Headers: authorization"};
    auto r = http(pre);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(r.headers["access-control-allow-methods"], "PATCH");
    EXPECT_EQ(r.headers["access-control-max-age"], "300");
    // The real reply needs the allow-origin header as well. Without it a browser would withhold
    // the body from the page even though the request succeeded.
    HttpCall get;
    get.url = "http://" + core.tcp() + "/version";
    get.headers = {"Origin: http://ui.test", "Authorization: Bearer s3cret"};
    EXPECT_EQ(http(get).headers["access-control-allow-origin"], "*");
}

// The rows go from refused bodies to one that loads, and the checks after them depend on that last
// row having replaced the config.
TEST(Controller, ReloadAppliesPayloadOrFileAndReportsFailures) {
    CoreUnderTest core(sample_config(kControllerConfig));
    ASSERT_TRUE(core.ready());
    // This file differs from the running config in its proxies and in its secret. After it is
    // loaded the test can see that the proxies changed while the old secret still opens the TCP
    // listener, because Core::install carries the secret over.
    std::string other = core.dir().write("other.yaml", "proxies: [{name: Z9, type: ss}]\nsecret: changed\n");
    struct Row {
        std::string target, body;
        long status;
        std::string reply;
    };
    // Inside the raw strings \n is a JSON escape, so the payload row delivers "mode: [" and a
    // newline, an unclosed YAML list. The path in the last row is spliced between two raw strings,
    // which gives {"path":"<the file>"}.
    const std::vector<Row> rows = {
        {"/configs?force=true", "", 400, "{\"message\":\"Body invalid\"}\n"},
        {"/configs?force=true", R"({"path":"relative.yaml"})", 400,
         "{\"message\":\"path is not a absolute path\"}\n"},
        {"/configs?force=true", R"({"path":"/nonexistent/x.yaml"})", 400,
         "{\"message\":\"stat /nonexistent/x.yaml: no such file or directory\"}\n"},
        {"/configs?force=true", R"({"payload":"mode: [\n"})", 400, ""},
        {"/configs?force=true", R"({"path":")" + other + R"("})", 204, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto r = on_socket(core, "PUT", row.target, row.body);
        EXPECT_EQ(r.status, row.status);
        // The broken YAML row leaves its reply empty, so only its status is checked and the
        // wording of the parse error stays free.
        if (!row.reply.empty()) {
            EXPECT_EQ(r.body, row.reply);
        }
    }
    // A reload replaces the whole proxy list instead of merging into it: Z9 is there and HK 01 is
    // gone.
    EXPECT_EQ(on_socket(core, "GET", "/proxies/Z9").status, 200);
    EXPECT_EQ(on_socket(core, "GET", "/proxies/HK%2001").status, 404);
    // The secret stays what the core started with.
    HttpCall call;
    call.url = "http://" + core.tcp() + "/version";
    call.headers = {"Authorization: Bearer s3cret"};
    EXPECT_EQ(http(call).status, 200);

    // A payload wins over the path; both empty reloads the running file.
    EXPECT_EQ(on_socket(core, "PUT", "/configs",
                        R"({"path":")" + other + R"(","payload":"proxies: [{name: P1, type: ss}]"})")
                  .status,
              204);
    EXPECT_EQ(on_socket(core, "GET", "/proxies/P1").status, 200);
    // The running file is the one the core was started with. HK 01 comes back although other.yaml
    // was the last file loaded and a payload came after it.
    EXPECT_EQ(on_socket(core, "PUT", "/configs", "{}").status, 204);
    EXPECT_EQ(on_socket(core, "GET", "/proxies/HK%2001").status, 200);
    // Three reloads went through: other.yaml, the payload and the empty body. The four refused
    // rows must leave no reload event, or the count would be 7.
    EXPECT_EQ(core.events("reload").size(), 3u);
}

// The body has to arrive whole and without delay. The time limit shows the second, the last proxy
// in the list the first.
TEST(Controller, LargeBodiesAreNotHeldBackByExpectContinue) {
    CoreUnderTest core(sample_config());
    ASSERT_TRUE(core.ready());
    // The doubled backslash puts the two characters \n into the JSON text, where a raw line break
    // would be invalid. Each entry takes 26 to 28 bytes, so 200 of them make about 5.5 KB.
    std::string payload = "proxies:\\n";
    for (int i = 0; i < 200; ++i) payload += "  - {name: n" + std::to_string(i) + ", type: ss}\\n";
    // A body held back until the client gives up waiting for "100 Continue"
    // would take the whole wait: one far beyond what a loaded machine needs.
    HttpCall call;
    call.method = "PUT";
    call.url = "http://localhost/configs";
    call.body = R"({"payload":")" + payload + R"("})";
    call.unix_socket = core.socket();
    // The three times are ordered on purpose. A body held back would cost 30 s, which is over the
    // 10 s limit below but within the 60 s timeout, so the test would fail on the elapsed time and
    // not on an aborted call.
    call.timeout_ms = 60000;
    call.expect_continue_wait_ms = 30000;
    auto start = std::chrono::steady_clock::now();
    auto r = http(call);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // n199 is the last entry written, so finding it shows that the end of the body was read too.
    EXPECT_EQ(on_socket(core, "GET", "/proxies/n199").status, 200);
}

// The same PUT succeeds while the behaviour file is empty and fails once it names an error, so the
// difference comes from the file alone.
TEST(Controller, ReloadFailureFromTheBehaviourFile) {
    TempDir side;
    std::string faults = side.write("faults.yaml", "{}\n");
    CoreUnderTest core(sample_config(), {{"NORVANE_STUB_CORE_FILE", faults}});
    ASSERT_TRUE(core.ready());
    EXPECT_EQ(on_socket(core, "PUT", "/configs", "{}").status, 204);
    // The file is rewritten while the core runs. The next request must already see it, with no
    // restart in between.
    side.write("faults.yaml", "reload-error: \"dial tcp: injected\"\n");
    auto r = on_socket(core, "PUT", "/configs?force=true", "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"message\":\"dial tcp: injected\"}\n");
}

// The config starts without a mixed port. One file is loaded twice, first without force and then
// with it, and afterwards PATCH moves the port again.
TEST(Controller, ListenerPortsChangeOnlyWithForceOrPatch) {
    int first = free_port();
    CoreUnderTest core(sample_config("") + "\n", {}, {});
    ASSERT_TRUE(core.ready());
    std::string moved = core.dir().write("moved.yaml", "mixed-port: " + std::to_string(first) + "\n");
    // The reload itself succeeds with 204, yet the port stays 0, because Core::install keeps the
    // running listener settings when ports are not forced.
    EXPECT_EQ(on_socket(core, "PUT", "/configs?force=false", R"({"path":")" + moved + R"("})").status, 204);
    EXPECT_THAT(on_socket(core, "GET", "/configs").body, HasSubstr("\"mixed-port\":0,"));
    EXPECT_EQ(on_socket(core, "PUT", "/configs?force=true", R"({"path":")" + moved + R"("})").status, 204);
    EXPECT_THAT(on_socket(core, "GET", "/configs").body,
                HasSubstr("\"mixed-port\":" + std::to_string(first)));
    // The /configs reply only repeats the setting. Fetching a page through the port proves that a
    // proxy really listens there.
    LoopbackServer target(200, "through");
    HttpCall call;
    call.url = target.url("/a");
    call.proxy = "http://127.0.0.1:" + std::to_string(first);
    EXPECT_EQ(http(call).body, "through");

    // PATCH needs no force flag to move the listener, and the same call with only its proxy
    // changed must get through on the new port.
    int second = free_port();
    EXPECT_EQ(on_socket(core, "PATCH", "/configs", "{\"mixed-port\":" + std::to_string(second) + "}").status,
              204);
    call.proxy = "http://127.0.0.1:" + std::to_string(second);
    EXPECT_EQ(http(call).body, "through");
}

// Executing the program again in place keeps the process id, so a parent watching that id goes on
// following the core. Equal argv shows that it came back with the same options.
TEST(Controller, RestartAndUpgradeReexecuteWithTheSamePid) {
    CoreUnderTest core(sample_config());
    ASSERT_TRUE(core.ready());
    auto r = on_socket(core, "POST", "/restart");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
    // The index counts from zero: 0 is the first start, 1 the restart and 2 the upgrade below. The
    // reply to /restart can arrive before the new program is up, so counting the start events
    // without this wait would race with it.
    auto second_ready = core.wait_event("ready", 1);
    ASSERT_TRUE(second_ready);
    auto starts = core.events("start");
    // This has to be an ASSERT, since the lines below read starts[1].
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["pid"], starts[1]["pid"]);
    EXPECT_EQ(starts[0]["argv"], starts[1]["argv"]);
    EXPECT_EQ(on_socket(core, "GET", "/version").status, 200);
    EXPECT_EQ(on_socket(core, "POST", "/upgrade?channel=alpha&force=true").body, "{\"status\":\"ok\"}\n");
    EXPECT_TRUE(core.wait_event("ready", 2));
}

// Each fault is set through the environment before the start. One geo-error serves both geo
// routes, and dns-flush turns the DNS flush route, a plain 404 by default, into a 204.
TEST(Controller, MaintenanceFailuresFromTheBehaviour) {
    CoreUnderTest core(sample_config(), {{"NORVANE_STUB_CORE",
                                          "{upgrade-error: 'update error: already using latest version', "
                                          "geo-error: 'geo down', ui-error: 'ui down', restart-error: 'no', "
                                          "provider-update-error: 'fetch failed', dns-flush: true}"}});
    ASSERT_TRUE(core.ready());
    struct Row {
        std::string method, target;
        long status;
        std::string body;
    };
    for (const Row& row : std::vector<Row>{
             {"POST", "/upgrade", 500, "{\"message\":\"update error: already using latest version\"}\n"},
             {"POST", "/upgrade/geo", 500, "{\"message\":\"geo down\"}\n"},
             {"POST", "/configs/geo", 500, "{\"message\":\"geo down\"}\n"},
             {"POST", "/upgrade/ui", 500, "{\"message\":\"ui down\"}\n"},
             {"POST", "/restart", 500, "{\"message\":\"no\"}\n"},
             {"PUT", "/providers/proxies/default", 503, "{\"message\":\"fetch failed\"}\n"},
             {"POST", "/cache/dns/flush", 204, ""}}) {
        SCOPED_TRACE(row.target);
        auto r = on_socket(core, row.method, row.target);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
    }
    // A restart or upgrade that was refused must not have executed the program again, so the
    // journal still holds the first start alone.
    EXPECT_EQ(core.events("start").size(), 1u);
}

// A canned reply takes the place of the real route when both method and path match. Anything else
// reaches the ordinary handlers.
TEST(Controller, CannedRepliesServeFixtureFiles) {
    TempDir side;
    side.write("proxies.json", "{\"proxies\":{\"X\":{\"name\":\"X\",\"type\":\"Ssh\"}}}");
    CoreUnderTest core(
        sample_config("stub-core:\n  replies:\n"
                      "    - {path: /proxies, file: " +
                      side.file("proxies.json") +
                      "}\n"
                      "    - {method: '*', path: /rules, status: 500, content-type: text/plain, "
                      "body: \"oops\"}\n"
                      "    - {method: PUT, path: /proxies/A B, status: 204}\n"));
    ASSERT_TRUE(core.ready());
    auto p = on_socket(core, "GET", "/proxies");
    EXPECT_EQ(p.status, 200);
    // The body must equal the file byte for byte, so the fixture is sent as it is and not parsed
    // and written anew.
    EXPECT_EQ(p.body, side.read("proxies.json"));
    auto r = on_socket(core, "GET", "/rules");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers["content-type"], "text/plain");
    EXPECT_EQ(r.body, "oops");
    // The rule spells its path decoded, "/proxies/A B", and still matches the encoded request. It
    // is bound to PUT, so the GET after it falls through to the real route, which knows no such
    // proxy.
    EXPECT_EQ(on_socket(core, "PUT", "/proxies/A%20B", "{}").status, 204);
    EXPECT_EQ(on_socket(core, "GET", "/proxies/A%20B").status, 404);
}

TEST(Controller, SlowRepliesOnChosenPaths) {
    CoreUnderTest core(sample_config(),
                       {{"NORVANE_STUB_CORE", "{reply-delay-ms: 2000, reply-delay-paths: [/version]}"}});
    ASSERT_TRUE(core.ready());
    // Times the whole call as the client sees it, connecting included. That can only add to the
    // core's own delay, so 2000 ms is a firm lower bound for a delayed path.
    auto timed = [&](const std::string& target) {
        auto start = std::chrono::steady_clock::now();
        on_socket(core, "GET", target);
        return std::chrono::steady_clock::now() - start;
    };
    // A delay long enough that a loaded machine's own slowness never
    // passes for it.
    EXPECT_GE(timed("/version"), 2000ms);
    // /rules is not among the delayed paths, so finishing sooner than the delay shows that it was
    // not held up.
    EXPECT_LT(timed("/rules"), 2000ms);
}

// One request goes over each listener, and the journal has to keep them in the order they were
// sent.
TEST(Controller, JournalHoldsWhatTheClientSent) {
    CoreUnderTest core(sample_config(kControllerConfig));
    ASSERT_TRUE(core.ready());
    HttpCall call;
    call.method = "PUT";
    call.url = "http://" + core.tcp() + "/configs?force=true";
    call.body = R"({"path":"/x.yaml"})";
    call.headers = {"Authorization: Bearer s3cret", "Content-Type: application/json"};
    // The reply is not looked at. What counts is that the request was recorded as it arrived,
    // whatever came of it.
    http(call);
    on_socket(core, "GET", "/proxies/HK%2001");
    auto requests = core.events("request");
    // Exactly two entries also means that waiting for the core in ready() leaves no request in the
    // journal.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["listener"], "tcp");
    EXPECT_EQ(requests[0]["method"], "PUT");
    EXPECT_EQ(requests[0]["path"], "/configs");
    // The target is split at the question mark, and neither part keeps it.
    EXPECT_EQ(requests[0]["query"], "force=true");
    // Header names are recorded in lower case, while the values stay as sent.
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer s3cret");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["body"], R"({"path":"/x.yaml"})");
    EXPECT_EQ(requests[1]["listener"], "unix");
    // The path is kept in its encoded form, so a test can see how the client escaped a name.
    EXPECT_EQ(requests[1]["path"], "/proxies/HK%2001");
    EXPECT_FALSE(requests[1]["headers"].contains("authorization"));
}

// How fast it starts is the start bench's to measure; here it must start at
// all within what a loaded machine needs.
TEST(Controller, StartsWithinASecondEvenOnALoadedMachine) {
    // Best of three, from the fork to the first answered request.
    auto best = std::chrono::steady_clock::duration::max();
    // Each round gets a fresh directory with its own socket, so it cannot be answered by the core
    // of the round before.
    for (int i = 0; i < 3; ++i) {
        TempDir dir;
        dir.write("config.yaml", sample_config());
        auto start = std::chrono::steady_clock::now();
        // The program is started directly so that the clock is already running when it forks. The
        // config and socket names are relative and belong to the round's directory.
        Child child({stub_core_path(), "-d", dir.path(), "-f", "config.yaml", "-ext-ctl-unix", "ctl.sock"},
                    {}, dir.path(), dir.file("out"), dir.file("err"));
        HttpCall call;
        call.url = "http://localhost/version";
        call.unix_socket = dir.file("ctl.sock");
        // Until the socket exists the call fails and its status is not 200, so the loop tries
        // again after 1 ms. The 20 s cap ends a round whose core never answers; such a round
        // counts as at least 20 s and cannot become the best.
        while (http(call).status != 200 && std::chrono::steady_clock::now() - start < 20s)
            std::this_thread::sleep_for(1ms);
        best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(best, 1s);
}

}  // namespace
}  // namespace norvane::stub_core::testing
