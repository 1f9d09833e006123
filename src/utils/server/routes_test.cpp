/*
 * Drives the routes without a network: requests are plain structs, and the environment is a
 * Recorder that counts restores and collects links instead of touching a window. Most tests walk a
 * table of cases, ask once per case through a fresh routes object, and compare the whole response
 * as well as the recorded effects. The hand-over test differs, since it needs one routes object to
 * remember ids between requests. The last tests call the Host check and the script rendering
 * directly.
 */
#include "src/utils/server/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "src/config/settings/pallow_template.hpp"

namespace norvane::server {
namespace {

// The near-miss tokens in the cases are built from this length: 63 bytes plus a "b", 63 bytes
// alone, and 65 bytes.
const std::string kToken(64, 'a');

// A route environment whose effects a test can read.
struct Recorder {
    // `ready` and `core` are read when a route asks, not when `env` is called, so a test can
    // change them between requests.
    std::atomic<bool> ready{true};
    std::atomic<bool> core{true};
    std::string pac_template;
    std::uint16_t port = 7897;
    bool have_pac_source = true;
    std::mutex mutex;
    int restores = 0;
    std::vector<std::string> links;

    // The callbacks hold `this`, so the Recorder must outlive every routes object built from it.
    RouteEnvironment env() {
        return RouteEnvironment{
            [this] { return ready.load(); },
            [this] { return core.load(); },
            [this]() -> std::optional<PacSource> {
                if (!have_pac_source) return std::nullopt;
                // A coroutine lambda reads its captures from the closure, which must live until
                // the coroutine ends; `handle` keeps it in a local across the await.
                return PacSource([this]() -> runtime::Task<PacInputs> {
                    co_return PacInputs{pac_template, port};
                });
            },
            [this] {
                std::lock_guard lock(mutex);
                ++restores;
            },
            [this](std::string link) {
                std::lock_guard lock(mutex);
                links.push_back(std::move(link));
            },
        };
    }
};

// Builds new routes on each call, so no hand-over id is remembered from one call to the next.
// Blocking until the answer keeps `routes` alive for the coroutine.
HttpResponse ask(Recorder& rec, std::string target,
                 std::vector<std::pair<std::string, std::string>> headers = {}, std::string method = "GET") {
    EmbeddedRoutes routes(kToken, rec.env());
    HttpRequest req{std::move(method), std::move(target), std::move(headers)};
    return runtime::global().block_on(routes.handle(std::move(req)));
}

// Responses are compared as a whole, so these also fix the content type and the exact body.
const HttpResponse kOk{200, std::string(kTextContentType), "ok"};
const HttpResponse kStarting{503, std::string(kTextContentType), "starting"};
// An unknown path and a refused token must both give exactly this, with no content type and no
// body.
const HttpResponse kNotFound{404, std::nullopt, ""};
const HttpResponse kBadQuery{400, std::string(kTextContentType), "Invalid query string"};
const HttpResponse kBadHeader{400, std::string(kTextContentType),
                              "Invalid request header \"x-instance-token\""};

TEST(EmbeddedRoutes, WindowRequestsNeedTheTokenAndTheExactPath) {
    struct Case {
        const char* what;
        std::string target;
        std::optional<std::string> token;
        HttpResponse answer;
        int restores;
    };
    // The path has to match byte for byte, so "%76isible" fails though %76 encodes 'v'. A token
    // with a byte outside the valid range gives 400, while "a\tb" is well formed but wrong and
    // gives 404.
    const std::vector<Case> cases = {
        {"the token", "/commands/visible", kToken, kOk, 1},
        {"one trailing slash", "/commands/visible/", kToken, kOk, 1},
        {"an unrelated query", "/commands/visible?x=1&param=2", kToken, kOk, 1},
        {"no token", "/commands/visible", std::nullopt, kNotFound, 0},
        {"one byte off", "/commands/visible", std::string(63, 'a') + "b", kNotFound, 0},
        {"one byte short", "/commands/visible", std::string(63, 'a'), kNotFound, 0},
        {"one byte long", "/commands/visible", kToken + "a", kNotFound, 0},
        {"a further segment", "/commands/visible/x", kToken, kNotFound, 0},
        {"two trailing slashes", "/commands/visible//", kToken, kNotFound, 0},
        {"an encoded path", "/commands/%76isible", kToken, kNotFound, 0},
        {"the root", "/", kToken, kNotFound, 0},
        {"another path", "/commands/other", kToken, kNotFound, 0},
        {"a control byte in the token", "/commands/visible", "a\x01", kBadHeader, 0},
        {"a byte above 0x7E in the token", "/commands/visible", "a\xC3\xA9", kBadHeader, 0},
        {"a tab is a valid header byte", "/commands/visible", "a\tb", kNotFound, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        std::vector<std::pair<std::string, std::string>> headers;
        // The mixed-case name also checks that header names match without regard to case.
        if (c.token) headers.emplace_back("X-Instance-Token", *c.token);
        EXPECT_EQ(ask(rec, c.target, headers), c.answer);
        EXPECT_EQ(rec.restores, c.restores);
    }
}

TEST(EmbeddedRoutes, HandOverBeforeTheApplicationIsReadyAnswersStartingAndDoesNothing) {
    Recorder rec;
    // Both requests carry the right token and a good query, so readiness alone causes the 503.
    rec.ready = false;
    EXPECT_EQ(ask(rec, "/commands/visible", {{"x-instance-token", kToken}}), kStarting);
    EXPECT_EQ(ask(rec, "/commands/scheme?param=clash%3A%2F%2Fx", {{"x-instance-token", kToken}}), kStarting);
    EXPECT_EQ(rec.restores, 0);
    EXPECT_TRUE(rec.links.empty());
}

TEST(EmbeddedRoutes, AnyMethodIsTreatedLikeGet) {
    // HEAD gets the full "ok" body here too; leaving the body out is left to the server that
    // writes the answer.
    for (const char* method : {"POST", "PUT", "HEAD", "DELETE"}) {
        Recorder rec;
        EXPECT_EQ(ask(rec, "/commands/visible", {{"x-instance-token", kToken}}, method), kOk) << method;
    }
}

TEST(EmbeddedRoutes, LinkRequestsDecodeTheirOneParam) {
    struct Case {
        const char* what;
        std::string target;
        HttpResponse answer;
        std::vector<std::string> links;
    };
    // Decoding turns "%3A%2F%2F" into "://" and '+' into a space. An empty value still counts as a
    // param and hands over an empty link, whereas a missing or repeated one gives 400. A wrong
    // path is 404 before the query matters.
    const std::vector<Case> cases = {
        {"encoded",
         "/commands/scheme?param=clash%3A%2F%2Finstall-config%3Furl%3Dhttps%3A%2F%2Fa.example%2Fs+x",
         kOk,
         {"clash://install-config?url=https://a.example/s x"}},
        {"another key first", "/commands/scheme/?other=1&param=v", kOk, {"v"}},
        {"empty value", "/commands/scheme?param=", kOk, {""}},
        {"no query", "/commands/scheme", kBadQuery, {}},
        {"empty query", "/commands/scheme?", kBadQuery, {}},
        {"param twice", "/commands/scheme?param=a&param=b", kBadQuery, {}},
        {"no param", "/commands/scheme?url=a", kBadQuery, {}},
        {"a further segment", "/commands/scheme/x?param=a", kNotFound, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        EXPECT_EQ(ask(rec, c.target, {{"x-instance-token", kToken}}), c.answer);
        EXPECT_EQ(rec.links, c.links);
    }
    // Without the token the query is never looked at.
    Recorder rec;
    // The doubled param would give 400 with a token; without one the answer must be 404.
    EXPECT_EQ(ask(rec, "/commands/scheme?param=a&param=b"), kNotFound);
}

// One routes object takes the requests in order, as the server of one
// running instance does.
TEST(EmbeddedRoutes, ALinkHandedOverAgainWithTheSameIdIsTakenOnce) {
    // The message names the hand-over header, which tells this 400 from the one for a bad token.
    const HttpResponse bad_id{400, std::string(kTextContentType), "Invalid request header \"x-handover-id\""};
    struct Step {
        const char* what;
        std::optional<std::string> id;
        bool ready;
        HttpResponse answer;
        bool taken;
    };
    // The order matters, because each step builds on the ids taken before it. "start-1" is first
    // turned away as not ready and must still be taken afterwards, which shows that a 503 leaves
    // no id behind.
    const std::vector<Step> steps = {
        {"before the application is ready nothing is taken", "start-1", false, kStarting, false},
        {"once ready, the first request of an id", "start-1", true, kOk, true},
        {"the same id again", "start-1", true, kOk, false},
        {"and again", "start-1", true, kOk, false},
        {"another start's id", "start-2", true, kOk, true},
        {"no id: every request is taken", std::nullopt, true, kOk, true},
        {"no id again", std::nullopt, true, kOk, true},
        {"an empty id counts as none", "", true, kOk, true},
        {"an empty id again", "", true, kOk, true},
        {"the longest id", std::string(kMaxHandoverIdLength, 'x'), true, kOk, true},
        {"an id one byte longer", std::string(kMaxHandoverIdLength + 1, 'x'), true, bad_id, false},
        {"a control byte in the id", "a\x01", true, bad_id, false},
    };
    // Both objects outlive the loop: the ids are remembered in `routes` and the links add up in
    // `rec`.
    Recorder rec;
    EmbeddedRoutes routes(kToken, rec.env());
    std::size_t taken = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        rec.ready = step.ready;
        std::vector<std::pair<std::string, std::string>> headers{{"x-instance-token", kToken}};
        if (step.id) headers.emplace_back("X-Handover-Id", *step.id);
        HttpRequest req{"GET", "/commands/scheme?param=clash%3A%2F%2Fx", std::move(headers)};
        EXPECT_EQ(runtime::global().block_on(routes.handle(std::move(req))), step.answer);
        if (step.taken) ++taken;
        // The running total catches a link taken in the wrong step. Seven are taken by the end:
        // one each for "start-1", "start-2" and the 128-byte id, two without an id and two with an
        // empty one.
        EXPECT_EQ(rec.links.size(), taken);
    }
}

TEST(TakenHandovers, TheOldestIdsGiveWayBeyondTheCapacity) {
    // With room for two, the list goes from a, b to b, c when "c" arrives. Asking for "a" in
    // between does not renew it, so "a" is the one dropped and counts as new at the end.
    TakenHandovers taken(2);
    EXPECT_TRUE(taken.first_time("a"));
    EXPECT_TRUE(taken.first_time("b"));
    EXPECT_FALSE(taken.first_time("a"));
    EXPECT_TRUE(taken.first_time("c"));  // "a" gives way
    EXPECT_FALSE(taken.first_time("b"));
    EXPECT_FALSE(taken.first_time("c"));
    EXPECT_TRUE(taken.first_time("a"));
}

TEST(EmbeddedRoutes, ThePacScriptIsServedWithoutTokenWhileTheCoreRuns) {
    // One answer stands for both causes, a stopped core and a missing source.
    const HttpResponse inactive{503, std::nullopt, "PAC endpoint is inactive"};
    auto pac = [](std::string body) {
        return HttpResponse{200, std::string(kPacContentType), std::move(body)};
    };
    struct Case {
        const char* what;
        std::string tmpl;
        bool core;
        std::vector<std::pair<std::string, std::string>> headers;
        HttpResponse answer;
    };
    // In "%mixed-port%%port%%mixed-port" only the first 12 characters form a whole placeholder;
    // the rest stays as it is. The bad token header would give 400 on an unknown path, but here
    // the script is still served.
    const std::vector<Case> cases = {
        {"the built-in script",
         std::string(config::kDefaultPacScript),
         true,
         {},
         pac("function FindProxyForURL(url, host) {\n"
             "  return \"PROXY 127.0.0.1:7897; SOCKS5 127.0.0.1:7897; DIRECT;\";\n}\n")},
        {"an empty script", "", true, {}, pac("")},
        {"no placeholder",
         "function FindProxyForURL(){return \"DIRECT\";}",
         true,
         {},
         pac("function FindProxyForURL(){return \"DIRECT\";}")},
        {"other placeholders stay", "%mixed-port%%port%%mixed-port", true, {}, pac("7897%port%%mixed-port")},
        {"a bad token header does not matter", "x", true, {{"x-instance-token", "\xC3\xA9"}}, pac("x")},
        {"the core stopped", "x", false, {}, inactive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        rec.pac_template = c.tmpl;
        rec.core = c.core;
        EXPECT_EQ(ask(rec, "/commands/pac", c.headers), c.answer);
        // One trailing slash and a query must not change the answer.
        EXPECT_EQ(ask(rec, "/commands/pac/?x=1", c.headers), c.answer);
    }
    Recorder rec;
    // The core counts as running here, so only the missing source can cause the 503.
    rec.have_pac_source = false;
    EXPECT_EQ(ask(rec, "/commands/pac"), inactive);
    EXPECT_EQ(ask(rec, "/commands/pac//"), kNotFound);
}

TEST(EmbeddedRoutes, OnlyTheLoopbackNamesWithTheServersPortAreOwnHosts) {
    struct Case {
        std::optional<std::string_view> host;
        bool own;
    };
    const Case cases[] = {
        {"127.0.0.1:4711", true},
        {"localhost:4711", true},
        {"LocalHost:4711", true},
        {"127.0.0.1:4712", false},
        {"127.0.0.1", false},
        {"localhost", false},
        {"evil.example:4711", false},
        {"localhost.evil:4711", false},
        {"127.0.0.1.nip.io:4711", false},
        {"[::1]:4711", false},
        {"", false},
        {std::nullopt, false},
        {"127.0.0.1:04711", false},
        {"x127.0.0.1:4711", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_host(c.host, 4711), c.own) << (c.host ? *c.host : "<none>");
}

TEST(PacScript, ReplacesEveryPlaceholderWithThePortDigits) {
    // The template has 121 characters with two placeholders of 12 each; port 0 puts one digit in
    // each place, so 121 - 24 + 2 = 99 remain.
    EXPECT_EQ(render_pac_script(config::kDefaultPacScript, 0).size(), 121u - 2 * 12 + 2 * 1);
    // Adjacent placeholders are both replaced, here with the largest port, and one without its
    // closing '%' is left alone.
    EXPECT_EQ(render_pac_script("%mixed-port%%mixed-port%", 65535), "6553565535");
    EXPECT_EQ(render_pac_script("%mixed-port", 1), "%mixed-port");
}

}  // namespace
}  // namespace norvane::server
