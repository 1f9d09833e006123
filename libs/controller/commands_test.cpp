// Command bodies against a scripted controller: what each sends, how each
// reads the reply, and the rules some of them add.

#include "libs/controller/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

#include "libs/controller/model/test_fixtures.hpp"
#include "libs/controller/testing/support.hpp"
#include "libs/logging/capture.hpp"

namespace norvane::controller {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using Body = std::function<Task<PluginResult<JsonText>>(const Mihomo&)>;

// One row of a command table: a single command, the one reply it gets, the request it should send
// and the outcome. Rows fill the fields by position, so the order of the members matters to the
// tables below.
struct Exchange {
    std::string name;
    Body body;
    std::string method;
    std::string path;  // what the controller is asked for (without query)
    // Given as status, body and, where it matters, content type, as in {404, "404 page not found",
    // "text/plain"}.
    ScriptedReply reply;
    std::string target;  // what arrives, query included
    std::string result;  // the JSON text, or the failure text when `fails`
    // Last and defaulted, so rows that expect success can leave it out.
    bool fails = false;
};

// Runs the rows one after another. A failed ASSERT returns from this function only: the remaining
// rows are skipped, but the calling test goes on with whatever follows its check() call.
void check(const std::vector<Exchange>& cases) {
    for (const auto& c : cases) {
        // A new controller for each row keeps the request count below from including requests of
        // earlier rows.
        FakeController fake;
        // The reply is registered under the path alone; the query is compared later, through
        // target.
        fake.on(c.method, c.path, c.reply);
        auto m = mihomo_for(fake);
        auto r = run(c.body(*m));
        if (c.fails) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), c.result) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(*r, c.result) << c.name;
        }
        auto requests = fake.requests();
        // Exactly one request rules out retries and extra lookups. It is an ASSERT because the
        // lines below index the first request.
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].method, c.method) << c.name;
        EXPECT_EQ(requests[0].target, c.target) << c.name;
        // Commands in these tables send no body. Those that do, choosing a member and reloading
        // the configuration, are tested on their own further down.
        EXPECT_EQ(requests[0].body, "") << c.name;
    }
}

std::string undecodable(std::string_view context, std::string_view url) {
    return fmt::format("Failed Response, {}error decoding response body for url (http://localhost{})",
                       context, url);
}

TEST(ProxyCommands, ReadAndSteerProxiesAndGroups) {
    // The name has a space and a slash, both of which must be encoded in the path. The record
    // leaves out many fields, and the expected result shows them written with defaults, such as
    // "uot":false and "routingMark":0.
    const std::string proxy =
        R"({"alive":true,"history":[],"name":"HK 01/a","type":"Shadowsocks","udp":true})";
    // The unfixed rows cover three replies: an empty 204, a 200 whose HTML body is ignored, and a
    // 300, which counts as a refusal because it is not a success status. In the last, the dot of
    // "a.b" is sent as %2E while the failure text keeps the plain name.
    check({
        {"proxy",
         [](auto& m) { return get_proxy_by_name(m, "HK 01/a"); },
         "GET",
         "/proxies/HK%2001%2Fa",
         {200, proxy},
         "/proxies/HK%2001%2Fa",
         R"({"alive":true,"history":[],"extra":{},"name":"HK 01/a","udp":true,"uot":false,"type":"Shadowsocks",)"
         R"("xudp":false,"tfo":false,"mptcp":false,"smux":false,"interface":"","dialerProxy":"","routingMark":0,)"
         R"("providerName":""})"},
        {"proxy not found",
         [](auto& m) { return get_proxy_by_name(m, "X"); },
         "GET",
         "/proxies/X",
         {404, "404 page not found", "text/plain"},
         "/proxies/X",
         undecodable("get proxy[X] failed, ", "/proxies/X"),
         true},
        {"groups without proxies",
         [](auto& m) { return get_groups(m); },
         "GET",
         "/group",
         {200, R"({"other":[]})"},
         "/group",
         "error decoding response body for url (http://localhost/group)",
         true},
        {"unfixed",
         [](auto& m) { return unfixed_proxy(m, "G"); },
         "DELETE",
         "/proxies/G",
         {204, ""},
         "/proxies/G",
         "null"},
        {"unfixed, body not read",
         [](auto& m) { return unfixed_proxy(m, "G"); },
         "DELETE",
         "/proxies/G",
         {200, "<html>"},
         "/proxies/G",
         "null"},
        {"unfixed refused",
         [](auto& m) { return unfixed_proxy(m, "a.b"); },
         "DELETE",
         "/proxies/a%2Eb",
         {300, "no"},
         "/proxies/a%2Eb",
         undecodable("unfixed group[a.b] failed, ", "/proxies/a%2Eb"),
         true},
    });
}

TEST(ProxyCommands, GroupsKeepTheControllersOrder) {
    FakeController fake;
    // B comes before A so that sorting by name would be noticed. The unknown "extra" member is
    // there to be dropped.
    fake.on("GET", "/group",
            {200, R"({"extra":1,"proxies":[{"name":"B","type":"Selector"},{"name":"A","type":"URLTest"}]})"});
    auto m = mihomo_for(fake);
    auto r = run(get_groups(*m));
    ASSERT_TRUE(r);
    auto groups = nlohmann::json::parse(*r);
    // One member means "extra" was not carried over; only "proxies" is left.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups["proxies"][0]["name"], "B");
    EXPECT_EQ(groups["proxies"][1]["name"], "A");
}

TEST(DelayTest, ARefusalWithAReasonIsADelayOfZero) {
    // The test address has its own query, so its "?" and "=" must arrive as %3F and %3D; otherwise
    // a=1 would not stay part of the url value. The timeout comes first here, while the group test
    // sends url first.
    const std::string q = "?timeout=2500&url=http%3A%2F%2F127.0.0.1%3A8080%2Fgen_204%3Fa%3D1";
    auto delay = [](auto& m) {
        return delay_proxy_by_name(m, "X", "http://127.0.0.1:8080/gen_204?a=1", 2500);
    };
    // The 504 and 503 rows carry a message and give a delay of 0; the 404 row has plain text and
    // stays an error. A 200 with -1 fails to decode and is not turned into 0. An empty name still
    // sends a request, with an empty segment in "/proxies//delay".
    check({
        {"measured",
         delay,
         "GET",
         "/proxies/X/delay",
         {200, R"({"other":[1,{}],"delay":120})"},
         "/proxies/X/delay" + q,
         R"({"delay":120})"},
        {"timeout",
         delay,
         "GET",
         "/proxies/X/delay",
         {504, R"({"message":"Timeout"})"},
         "/proxies/X/delay" + q,
         R"({"delay":0})"},
        {"failed",
         delay,
         "GET",
         "/proxies/X/delay",
         {503, R"({"message":"An error occurred in the delay test"})"},
         "/proxies/X/delay" + q,
         R"({"delay":0})"},
        {"no reason",
         delay,
         "GET",
         "/proxies/X/delay",
         {404, "404 page not found", "text/plain"},
         "/proxies/X/delay" + q,
         undecodable("delay proxy[X] failed, ", "/proxies/X/delay" + q),
         true},
        {"bad delay",
         delay,
         "GET",
         "/proxies/X/delay",
         {200, R"({"delay":-1})"},
         "/proxies/X/delay" + q,
         "error decoding response body for url (http://localhost/proxies/X/delay" + q + ")",
         true},
        {"empty name",
         [](auto& m) { return delay_proxy_by_name(m, "", "u", 0); },
         "GET",
         "/proxies//delay",
         {200, R"({"delay":1})"},
         "/proxies//delay?timeout=0&url=u",
         R"({"delay":1})"},
    });
    // The capture has to exist before the command runs, or the debug line would be missed. check()
    // keeps its controllers to itself, so this part needs one of its own.
    logging::RecordCapture capture;
    FakeController fake;
    // Another non-success status with a message, to show that the rule depends on the reason given
    // and not on a 503 or 504.
    fake.on("GET", "/proxies/X/delay", {408, R"({"message":"Timeout"})"});
    auto m = mihomo_for(fake);
    ASSERT_TRUE(run(delay_proxy_by_name(*m, "X", "u", 1)));
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) lines.push_back(r.message);
    // Contains is used because the command may log other lines as well.
    EXPECT_THAT(lines, Contains("delay proxy[X], mark it timeout, response error message: Timeout"));
}

TEST(DelayTest, TheRequestWaitsTheTestTimeOutPlusTheMargin) {
    FakeController fake;
    // No reply ever comes, so the wait can end only through the client's time-out.
    fake.otherwise({.hang = true});
    auto options = quick_options();
    // With a margin of 100 ms the waits should be about 100 ms for a test time of 0 and 250 ms for
    // 150.
    options.operations.delay_margin = std::chrono::milliseconds(100);
    auto m = mihomo_for(fake, options);
    for (std::uint32_t test_ms : {0u, 150u}) {
        auto start = Clock::now();
        auto r = run(delay_proxy_by_name(*m, "X", "u", test_ms));
        auto took = Clock::now() - start;
        ASSERT_FALSE(r);
        // Running out of time on the client side is an error, not a delay of 0: no reply arrived
        // that could give a reason.
        EXPECT_EQ(r.error().kind(), PluginErrorKind::Http);
        // The lower bounds are 90 and 240 ms, which leaves 10 ms for timer inaccuracy. The upper
        // bound is loose so that a busy machine does not fail the test.
        EXPECT_GE(took, std::chrono::milliseconds(90 + test_ms)) << test_ms;
        EXPECT_LT(took, std::chrono::milliseconds(1000 + test_ms)) << test_ms;
    }
}

// A controller and its client for one run. The order of the members matters: m is built from fake,
// so fake must be declared first, and it is then destroyed last.
struct GroupDelayRun {
    FakeController fake;
    std::shared_ptr<Mihomo> m = mihomo_for(fake);
    // Lists the requests in order as "METHOD target", with the body added when there is one, as in
    // PUT /proxies/G {"name":"F"}. One comparison then covers the number, order and content of the
    // requests.
    std::vector<std::string> seen() {
        std::vector<std::string> out;
        for (const auto& r : fake.requests())
            out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
        return out;
    }
};

TEST(DelayGroup, KeepsTheFixedMemberWhenAsked) {
    // A is given twice, so the expected result has the later 41.
    const std::string delays = R"({"A":40,"B":0,"A":41})";
    const std::string test = "GET /group/G/delay?url=u&timeout=100";
    // One run of delay_group, which can send up to three requests: read the group, test it, choose
    // the fixed member again. The requests field holds the full sequence expected.
    struct Case {
        std::string name;
        bool keep_fixed;
        std::string group;  // the group record, when read
        ScriptedReply test_reply;
        ScriptedReply select_reply;
        std::vector<std::string> requests;
        std::string result;
        bool fails;
    };
    // An empty "fixed" and a missing one both mean that no PUT is sent. When the test is refused,
    // the sequence stops after it. When the selection is refused, its message is the result
    // although the delays were good. Delays of 1.5 and -1 are both decoding errors.
    const Case cases[] = {
        {"not kept", false, "", {200, delays}, {204, ""}, {test}, R"({"A":41,"B":0})", false},
        {"fixed member chosen again",
         true,
         R"({"name":"G","type":"URLTest","fixed":"F"})",
         {200, delays},
         {204, ""},
         {"GET /group/G", test, R"(PUT /proxies/G {"name":"F"})"},
         R"({"A":41,"B":0})",
         false},
        {"none fixed",
         true,
         R"({"name":"G","type":"URLTest","fixed":""})",
         {200, delays},
         {204, ""},
         {"GET /group/G", test},
         R"({"A":41,"B":0})",
         false},
        {"no fixed member",
         true,
         R"({"name":"G","type":"Selector"})",
         {200, delays},
         {204, ""},
         {"GET /group/G", test},
         R"({"A":41,"B":0})",
         false},
        {"test fails",
         true,
         R"({"name":"G","fixed":"F"})",
         {504, R"({"message":"get delay: all proxies timeout"})"},
         {204, ""},
         {"GET /group/G", test},
         "Failed Response, get delay: all proxies timeout",
         true},
        {"selection fails",
         true,
         R"({"name":"G","fixed":"F"})",
         {200, delays},
         {400, R"({"message":"Selector update error: proxy not exist"})"},
         {"GET /group/G", test, R"(PUT /proxies/G {"name":"F"})"},
         "Failed Response, Selector update error: proxy not exist",
         true},
        {"bad delay",
         false,
         "",
         {200, R"({"A":1.5})"},
         {204, ""},
         {test},
         "error decoding response body for url (http://localhost/group/G/delay?url=u&timeout=100)",
         true},
        {"negative delay",
         false,
         "",
         {200, R"({"A":-1})"},
         {204, ""},
         {test},
         "error decoding response body for url (http://localhost/group/G/delay?url=u&timeout=100)",
         true},
    };
    for (const auto& c : cases) {
        GroupDelayRun run_;
        // Rows that do not keep the fixed member have no group record, and their request list
        // shows that the group is not read.
        if (!c.group.empty()) run_.fake.on("GET", "/group/G", {200, c.group});
        run_.fake.on("GET", "/group/G/delay", c.test_reply);
        // Scripted for each row, including those that should not send it; the request list decides
        // whether it was sent.
        run_.fake.on("PUT", "/proxies/G", c.select_reply);
        auto r = run(delay_group(*run_.m, "G", "u", 100, c.keep_fixed));
        // Checked before the outcome and without stopping, so a wrong sequence is reported even
        // when the result is wrong too.
        EXPECT_EQ(run_.seen(), c.requests) << c.name;
        if (c.fails) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), c.result) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(*r, c.result) << c.name;
        }
    }
    // The group itself cannot be read. The command must end there: the single GET shows that no
    // delay test was started.
    GroupDelayRun missing;
    missing.fake.on("GET", "/group/G", {404, R"({"message":"Resource not found"})"});
    auto r = run(delay_group(*missing.m, "G", "u", 100, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed Response, Resource not found");
    EXPECT_EQ(missing.seen(), std::vector<std::string>{"GET /group/G"});
}

TEST(ProviderCommands, AddressProvidersByTheirEncodedNames) {
    // Has neither "updatedAt" nor "subscriptionInfo"; the expected result writes both as null.
    const std::string provider =
        R"({"name":"p","type":"Proxy","vehicleType":"HTTP","proxies":[],"testUrl":"","expectedStatus":"*"})";
    // Names are encoded strictly, so even the hyphen of "a b-c" arrives as %2D. Updates ignore the
    // body of a success, hence "not json" gives null, while a provider that is read must be a
    // complete document: " x" after valid JSON is an error. The rules row keeps an unknown type, a
    // size of -1 and an extra member.
    check({
        {"update",
         [](auto& m) { return update_proxy_provider(m, "a b-c"); },
         "PUT",
         "/providers/proxies/a%20b%2Dc",
         {404, "404 page not found", "text/plain"},
         "/providers/proxies/a%20b%2Dc",
         undecodable("update proxy provider[a b-c] failed, ", "/providers/proxies/a%20b%2Dc"),
         true},
        {"update slash",
         [](auto& m) { return update_proxy_provider(m, "x/y"); },
         "PUT",
         "/providers/proxies/x%2Fy",
         {204, ""},
         "/providers/proxies/x%2Fy",
         "null"},
        {"health check",
         [](auto& m) { return healthcheck_proxy_provider(m, "p"); },
         "GET",
         "/providers/proxies/p/healthcheck",
         {500, R"({"message":"some text"})"},
         "/providers/proxies/p/healthcheck",
         "Failed Response, some text",
         true},
        {"rule provider",
         [](auto& m) { return update_rule_provider(m, "r"); },
         "PUT",
         "/providers/rules/r",
         {200, "not json"},
         "/providers/rules/r",
         "null"},
        {"one provider",
         [](auto& m) { return get_proxy_provider_by_name(m, "p"); },
         "GET",
         "/providers/proxies/p",
         {200, provider},
         "/providers/proxies/p",
         R"({"name":"p","type":"Proxy","vehicleType":"HTTP","proxies":[],"testUrl":"","expectedStatus":"*",)"
         R"("updatedAt":null,"subscriptionInfo":null})"},
        {"one provider, trailing text",
         [](auto& m) { return get_proxy_provider_by_name(m, "p"); },
         "GET",
         "/providers/proxies/p",
         {200, provider + " x"},
         "/providers/proxies/p",
         "error decoding response body for url (http://localhost/providers/proxies/p)",
         true},
        {"no providers",
         [](auto& m) { return get_proxy_providers(m); },
         "GET",
         "/providers/proxies",
         {200, R"({"providers":{}})"},
         "/providers/proxies",
         R"({"providers":{}})"},
        {"no rules",
         [](auto& m) { return get_rules(m); },
         "GET",
         "/rules",
         {200, R"({"rules":[]})"},
         "/rules",
         R"({"rules":[]})"},
        {"rules",
         [](auto& m) { return get_rules(m); },
         "GET",
         "/rules",
         {200,
          R"({"rules":[{"type":"Wildcard2","payload":"p","proxy":"D","size":-1,"index":3,"extra":true}]})"},
         "/rules",
         R"({"rules":[{"type":"Wildcard2","index":3,"payload":"p","proxy":"D","size":-1,"extra":true}]})"},
    });
}

TEST(ProviderCommands, ANodeHealthCheckReportsItsDelay) {
    // Provider "p 1" and node "n-1" are encoded as separate segments, giving p%201 and n%2D1.
    const std::string target = "/providers/proxies/p%201/n%2D1/healthcheck";
    // The "&" inside the test address must arrive as %26, or "c" would be read as a parameter of
    // its own.
    const std::string q = "?url=http%3A%2F%2Fh%2Fa%3Fb%26c&timeout=2000";
    auto check_node = [](auto& m) {
        return healthcheck_node_in_provider(m, "p 1", "n-1", "http://h/a?b&c", 2000);
    };
    // The refused row follows the same rule as a single proxy's test: a message means a delay of
    // 0. The HTML row has no message and fails, with a text that names the node but not the
    // provider. 4294967296 is one more than an unsigned 32-bit number can hold, so it is rejected
    // instead of wrapping to 0.
    check({
        {"measured", check_node, "GET", target, {200, R"({"delay":120})"}, target + q, R"({"delay":120})"},
        {"refused",
         check_node,
         "GET",
         target,
         {504, R"({"message":"Timeout"})"},
         target + q,
         R"({"delay":0})"},
        {"html",
         check_node,
         "GET",
         target,
         {504, "<html></html>", "text/html"},
         target + q,
         undecodable("healthcheck node[n-1] failed, ", target + q),
         true},
        {"too large",
         check_node,
         "GET",
         target,
         {200, R"({"delay":4294967296})"},
         target + q,
         "error decoding response body for url (http://localhost" + target + q + ")",
         true},
    });
}

TEST(ConfigCommands, ConnectionsAndVersion) {
    // Connection ids keep their hyphen, unlike provider names, but "/" and "?" are encoded. An
    // empty id asks for "/connections/", which differs from the "/connections" of closing all. In
    // the snapshot "connections":null is accepted and written back as null, while an array in
    // place of the object is an error. The version reply keeps its unknown "x".
    check({
        {"close",
         [](auto& m) { return close_connection(m, "6b0f-4c"); },
         "DELETE",
         "/connections/6b0f-4c",
         {204, ""},
         "/connections/6b0f-4c",
         "null"},
        {"close, empty id",
         [](auto& m) { return close_connection(m, ""); },
         "DELETE",
         "/connections/",
         {204, ""},
         "/connections/",
         "null"},
        {"close, id with a slash",
         [](auto& m) { return close_connection(m, "a/b?c"); },
         "DELETE",
         "/connections/a%2Fb%3Fc",
         {204, ""},
         "/connections/a%2Fb%3Fc",
         "null"},
        {"close refused",
         [](auto& m) { return close_connection(m, "x"); },
         "DELETE",
         "/connections/x",
         {404, R"({"message":"gone"})"},
         "/connections/x",
         "Failed Response, gone",
         true},
        {"close all",
         [](auto& m) { return close_all_connections(m); },
         "DELETE",
         "/connections",
         {204, ""},
         "/connections",
         "null"},
        {"snapshot",
         [](auto& m) { return get_connections(m); },
         "GET",
         "/connections",
         {200, R"({"downloadTotal":1,"uploadTotal":2,"connections":null,"memory":3})"},
         "/connections",
         R"({"downloadTotal":1,"uploadTotal":2,"connections":null,"memory":3})"},
        {"snapshot failed",
         [](auto& m) { return get_connections(m); },
         "GET",
         "/connections",
         {500, "oops", "text/plain"},
         "/connections",
         undecodable("get all connections failed, ", "/connections"),
         true},
        {"snapshot not an object",
         [](auto& m) { return get_connections(m); },
         "GET",
         "/connections",
         {200, "[]"},
         "/connections",
         "error decoding response body for url (http://localhost/connections)",
         true},
        {"version",
         [](auto& m) { return get_version(m); },
         "GET",
         "/version",
         {200, R"({"version":"v1.19.0","meta":true,"x":1})"},
         "/version",
         R"({"meta":true,"version":"v1.19.0","x":1})"},
    });
    // In a URL path "." and ".." mean the current and the parent level, so "/connections/.." could
    // end up addressing something else. Such ids must be refused.
    for (std::string id : {".", ".."}) {
        FakeController fake;
        auto m = mihomo_for(fake);
        auto r = run(close_connection(*m, id));
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().kind(), PluginErrorKind::Io);
        // Nothing was sent: the refusal comes from this side, before the controller is asked.
        EXPECT_TRUE(fake.requests().empty());
    }
}

TEST(ConfigCommands, BaseConfigIsWrittenInTheFrontEndsForm) {
    FakeController fake;
    // The reply is a stored configuration, and the numbers expected below come from that file.
    fake.on("GET", "/configs", {200, read_controller_fixture("configs.json")});
    auto m = mihomo_for(fake);
    auto r = run(get_base_config(*m));
    ASSERT_TRUE(r) << r.error().text();
    auto written = nlohmann::json::parse(*r);
    // Keys are looked up in camel case, as in mixedPort and fileDescriptor, which is the form the
    // front end reads.
    EXPECT_EQ(written["mixedPort"], 7897);
    EXPECT_EQ(written["tun"]["mtu"], 9000);
    EXPECT_TRUE(written["tun"].contains("fileDescriptor"));
    EXPECT_TRUE(written["authentication"].is_null());
}

TEST(MaintenanceCommands, PostWithoutABody) {
    auto upgrade = [](auto& m) { return upgrade_core(m, CoreUpgradeChannel::Alpha, true); };
    const std::string q = "?channel=alpha&force=true";
    // A 200 that says "already using latest version" is a plain success, since its body is not
    // used. The same phrase in a refusal of upgrade_core is cut down to lower case without the
    // version number, while upgrade_ui passes its message on unchanged. In the last row the body
    // is JSON without a message, so nothing follows "Failed Response, ".
    check({
        {"upgrade",
         upgrade,
         "POST",
         "/upgrade",
         {200, "already using latest version"},
         "/upgrade" + q,
         "null"},
        {"upgrade current",
         upgrade,
         "POST",
         "/upgrade",
         {500, R"({"message":"update error: Already Using Latest Version v1.19.0"})"},
         "/upgrade" + q,
         "Failed Response, already using latest version",
         true},
        {"upgrade failed",
         upgrade,
         "POST",
         "/upgrade",
         {500, R"({"message":"Network Unreachable"})"},
         "/upgrade" + q,
         "Failed Response, Network Unreachable",
         true},
        {"upgrade auto",
         [](auto& m) { return upgrade_core(m, CoreUpgradeChannel::Auto, false); },
         "POST",
         "/upgrade",
         {204, ""},
         "/upgrade?channel=auto&force=false",
         "null"},
        {"ui keeps the message",
         [](auto& m) { return upgrade_ui(m); },
         "POST",
         "/upgrade/ui",
         {500, R"({"message":"Already Using Latest Version"})"},
         "/upgrade/ui",
         "Failed Response, Already Using Latest Version",
         true},
        {"geo",
         [](auto& m) { return upgrade_geo(m); },
         "POST",
         "/upgrade/geo",
         {204, ""},
         "/upgrade/geo",
         "null"},
        {"geo update",
         [](auto& m) { return update_geo(m); },
         "POST",
         "/configs/geo",
         {204, ""},
         "/configs/geo",
         "null"},
        {"restart",
         [](auto& m) { return restart(m); },
         "POST",
         "/restart",
         {500, R"({"message":"T"})"},
         "/restart",
         "Failed Response, T",
         true},
        {"dns",
         [](auto& m) { return flush_dns(m); },
         "POST",
         "/cache/dns/flush",
         {404, "404 page not found", "text/plain"},
         "/cache/dns/flush",
         undecodable("flush dns cache failed, ", "/cache/dns/flush"),
         true},
        {"fake ip",
         [](auto& m) { return flush_fakeip(m); },
         "POST",
         "/cache/fakeip/flush",
         {400, R"({"x":1})"},
         "/cache/fakeip/flush",
         "Failed Response, ",
         true},
    });
    // The phrase is found anywhere in the message and in any letter case, and then replaces the
    // whole text. "Already using the latest version" has an extra "the", so it does not match and
    // stays as it is.
    const std::pair<std::string, std::string> messages[] = {
        {"Already Using Latest Version v1.2", "already using latest version"},
        {"update error: ALREADY USING LATEST VERSION, nothing to do", "already using latest version"},
        {"Already using the latest version", "Already using the latest version"},
        {"Network Unreachable", "Network Unreachable"},
    };
    for (const auto& [in, out] : messages) EXPECT_EQ(upgrade_refusal_message(in), out) << in;
}

TEST(MaintenanceCommands, UseTheirOwnTimeOuts) {
    // With no reply coming, the time each command takes shows which time-out it uses.
    FakeController fake;
    fake.otherwise({.hang = true});
    auto options = quick_options();
    // Three different values, so that a command using the wrong one can be noticed: 100 ms in
    // general, 350 for upgrades and 250 for the geo update.
    options.timeout = std::chrono::milliseconds(100);
    options.operations.upgrade = std::chrono::milliseconds(350);
    options.operations.geo_update = std::chrono::milliseconds(250);
    auto m = mihomo_for(fake, options);
    // Each lower bound is 10 ms below the configured time-out. If update_geo used the general 100
    // ms, it would miss its bound of 240 ms.
    struct Case {
        std::string name;
        Body body;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        {"restart", [](auto& m) { return restart(m); }, std::chrono::milliseconds(90)},
        {"geo update", [](auto& m) { return update_geo(m); }, std::chrono::milliseconds(240)},
        {"ui", [](auto& m) { return upgrade_ui(m); }, std::chrono::milliseconds(340)},
    };
    for (const auto& c : cases) {
        auto start = Clock::now();
        auto r = run(c.body(*m));
        auto took = Clock::now() - start;
        ASSERT_FALSE(r) << c.name;
        // The text is checked as well, so a command that fails for some reason other than the
        // request itself does not pass.
        EXPECT_THAT(r.error().text(), HasSubstr("error sending request")) << c.name;
        EXPECT_GE(took, c.at_least) << c.name;
        EXPECT_LT(took, c.at_least + std::chrono::milliseconds(800)) << c.name;
    }
}

TEST(ReloadConfig, LoadsOnlyRegularFilesInsideTheHomeFolder) {
    // Two separate folders: one acts as the home folder, the other holds a real file that must not
    // be loaded.
    TempFolder home;
    TempFolder elsewhere;
    std::string runtime_file = home.write("quorvel.yaml", "mixed-port: 7890\n");
    std::string outside = elsewhere.write("other.yaml", "mixed-port: 1\n");
    std::filesystem::create_directory(home.path() + "/profiles");
    // Both links lie in the home folder, but this one leads out of it and the next stays inside.
    // The location of the link alone therefore cannot decide the matter; its target has to be
    // looked at.
    std::filesystem::create_symlink(outside, home.path() + "/link.yaml");
    std::filesystem::create_symlink(runtime_file, home.path() + "/inner-link.yaml");

    struct Case {
        std::string path;
        // The path the controller should receive, or nothing when the command must refuse.
        std::optional<std::string> sent;
    };
    // The accepted rows all send runtime_file, so the ".." and the inner link are resolved before
    // sending. The refused ones are a link leading out, a file elsewhere, a directory, a missing
    // file, a relative path and an empty one. The last row starts with the home path as text but
    // climbs out through "..".
    const Case cases[] = {
        {runtime_file, runtime_file},
        {home.path() + "/profiles/../quorvel.yaml", runtime_file},
        {home.path() + "/inner-link.yaml", runtime_file},
        {home.path() + "/link.yaml", std::nullopt},
        {outside, std::nullopt},
        {home.path() + "/profiles", std::nullopt},
        {home.path() + "/missing.yaml", std::nullopt},
        {"quorvel.yaml", std::nullopt},
        {"", std::nullopt},
        {home.path() + "/../" + std::filesystem::path(elsewhere.path()).filename().string() + "/other.yaml",
         std::nullopt},
    };
    for (const auto& c : cases) {
        FakeController fake;
        // A reply is ready even for rows that must be refused, so a failure there comes from the
        // command's own check and not from the controller.
        fake.on("PUT", "/configs", {204, ""});
        auto options = quick_options();
        // The home folder is supplied through a callback. It refers to the local home, which
        // outlives the client made in this loop.
        options.home_dir = [&]() -> Result<std::filesystem::path> {
            return std::filesystem::path(home.path());
        };
        auto m = mihomo_for(fake, options);
        auto r = run(reload_config(*m, true, c.path));
        if (!c.sent) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().kind(), PluginErrorKind::Io) << c.path;
            // The path must be rejected before anything is sent; an error after the PUT would be
            // too late.
            EXPECT_TRUE(fake.requests().empty()) << c.path;
            continue;
        }
        ASSERT_TRUE(r) << c.path << ": " << r.error().text();
        auto sent = fake.requests().at(0);
        // The query carries the command's second argument, true for these rows.
        EXPECT_EQ(sent.target, "/configs?force=true");
        // The whole body is compared, so it must hold the path and nothing else.
        EXPECT_EQ(nlohmann::json::parse(sent.body), (nlohmann::json{{"path", *c.sent}})) << c.path;
    }

    FakeController fake;
    auto m = mihomo_for(fake);  // no home folder known
    // The same file was accepted in the first row; without a home folder to compare it with, it
    // must be refused and nothing sent.
    auto r = run(reload_config(*m, false, runtime_file));
    ASSERT_FALSE(r);
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace norvane::controller
