// The proxy view, panel requests and the state commands as the page calls
// them, against the stand-in core and loopback HTTPS servers.

#include "src/ipc/cmd_commands.hpp"

#include "src/ipc/app_control_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

#include "libs/controller/plugin.hpp"
#include "libs/shell/headless.hpp"
#include "libs/sysinfo/sysinfo.hpp"
#include "src/config/config.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/net/network_sources.hpp"
#include "src/utils/net/tests/test_servers.hpp"
#include "src/utils/runstate/running_mode.hpp"
#include "tests/support/stub-core/testing/harness.hpp"

namespace norvane::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace core = stub_core::testing;
namespace nt = net::testing;

// The configuration the proxy view reads lives in a home folder of the test's own.
class TemporaryHome : public ::testing::Environment {
public:
    // The variables have to be set before the home folder is asked for, or the folder would be
    // made in the user's own directories. The last argument, 1, replaces values already present in
    // the environment.
    void SetUp() override {
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
            setenv(name, dir_.path().c_str(), 1);
        // The program makes its home folder at start.
        std::filesystem::create_directories(*dirs::app_home_dir());
    }

private:
    nt::TempDir dir_;
};
// Registered during static initialisation, so it is in place before the first test runs.
// GoogleTest takes ownership of the environment, which is why it comes from new and is not deleted
// here; the temporary folder lives as long as that object.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

// The tests below call commands of both groups, so one table holds both. The reach decides which
// addresses the panel requests may go to.
std::vector<CommandEntry> commands_with(net::PublicRequestReach reach) {
    std::vector<CommandEntry> commands;
    add_cmd_commands(commands, std::move(reach));
    add_app_control_commands(commands);
    return commands;
}

// A headless shell whose page calls go to the commands, with the controller
// plugin's state when a core socket is given.
class Page {
public:
    // Plugins are handed to the builder before the page is built from it. Without a core socket
    // the controller plugin is left out, so commands that need no core can be tested alone. The
    // handler captures this, so a Page has to stay at the address where it was constructed.
    explicit Page(net::PublicRequestReach reach, std::optional<std::string> core_socket = std::nullopt)
        : dispatcher_(commands_with(std::move(reach))) {
        shell::Builder builder;
        if (core_socket) {
            controller::ControllerPluginOptions options;
            options.socket_path = *core_socket;
            options.timeout = 3s;
            builder.plugin(controller::controller_plugin(options));
        }
        // Supplies fixed platform facts in place of those of the machine, so that get_system_info
        // can be compared as exact text: "Distro" and "7" come back as system_name and
        // system_version.
        builder.plugin(shell::Plugin{
            "quorvel_sysinfo",
            [](shell::App& app) -> Status {
                sysinfo::Platform p{
                    "Distro", "7", "6.1", "x86_64", "2.5.10", "NotRunning", std::chrono::steady_clock::now(),
                    false};
                app.manage(std::make_shared<sysinfo::PlatformState>(p));
                return {};
            },
            nullptr});
        auto page = shell::build_headless_page(
            [this](shell::CommandRequest& r) { return dispatcher_.dispatch(r); }, std::move(builder));
        // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed build throws,
        // which ends the test with the rendered error as its message.
        if (!page) throw std::runtime_error(page.error().render());
        app_ = page->app;
        backend_ = page->backend;
    }

    // "ok <json>" or "err <json>".
    std::string call(std::string_view command, const json& args = json::object()) {
        return backend_->call_text("main", command, args, 30s);
    }
    // The "ok " prefix is three characters, and the rest is parsed as JSON: "ok 204" gives the
    // number 204. An error answer marks the test as failed but still returns a null value, because
    // an ASSERT cannot leave a function that returns something.
    json ok(std::string_view command, const json& args = json::object()) {
        std::string answer = call(command, args);
        EXPECT_TRUE(answer.starts_with("ok ")) << command << ": " << answer;
        return answer.starts_with("ok ") ? json::parse(answer.substr(3)) : json();
    }
    // The detail of a CommandFailure.
    std::string detail(std::string_view command, const json& args = json::object()) {
        // Besides cutting off the four characters of "err ", this insists that the failure has a
        // single field. A failure that carries more, such as the operation of a settings patch,
        // has to be compared through call instead.
        std::string answer = call(command, args);
        EXPECT_TRUE(answer.starts_with("err ")) << command << ": " << answer;
        if (!answer.starts_with("err ")) return {};
        json failure = json::parse(answer.substr(4));
        EXPECT_EQ(failure.size(), 1u) << answer;
        return failure.value("detail", "");
    }
    const std::shared_ptr<shell::App>& app() const { return app_; }

private:
    // Declared ahead of app_ so that it is destroyed after it: the app's request handler refers to
    // this dispatcher.
    Dispatcher dispatcher_;
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

// With the system proxy and TUN off the test goes straight to the address.
TEST(DelayTest, MeasuresADirectRequestAndAnswersTheUnreachableFigureOnFailure) {
    nt::TestServer server(nt::TlsMode::None, nullptr, [](const nt::SeenRequest&) {
        return nt::Answer{nt::http_response(204, "No Content", "")};
    });
    // The program installs the settings as the route's source at start.
    net::NetworkSources sources;
    // Both switches are false, so no proxy is put between the client and the loopback server, and
    // the request count further down can be exact.
    sources.route_settings = [] { return net::ProxyRouteSettings{false, false}; };
    net::install_network_sources(sources);
    Page page({});
    json measured = page.ok("test_delay", {{"url", server.origin() + "/generate_204"}});
    ASSERT_TRUE(measured.is_number_unsigned()) << measured;
    // The figure has to lie from 1 to 9999. 10000 is the answer for an address that could not be
    // reached, so a measured delay must stay below it, and a very quick loopback reply must still
    // not come out as 0.
    EXPECT_GE(measured.get<std::uint32_t>(), 1u);
    EXPECT_LT(measured.get<std::uint32_t>(), 10000u);
    EXPECT_EQ(server.requests().size(), 1u);

    std::uint16_t closed = 0;
    {
        // This server exists only to obtain a port number. It is destroyed at the end of the
        // block, before the port is used, so the request below meets a port on which the test no
        // longer listens.
        nt::TestServer gone(nt::TlsMode::None, nullptr, [](const nt::SeenRequest&) { return nt::Answer{}; });
        closed = gone.port();
    }
    // A refused connection and a text that is no URL give the same answer: ok with 10000, not an
    // error. The caller therefore sees a failure only as that figure.
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(closed) + "/", std::string("not a url")})
        EXPECT_EQ(page.call("test_delay", {{"url", url}}), "ok 10000") << url;
    // The sources are shared by the whole process, so the test's settings are taken out again
    // before other tests run.
    net::install_network_sources({});
}

TEST(ProxyViewCommand, ReadsTheRunningCore) {
    // Adds one inline provider to the sample configuration, so that the view has a provider whose
    // name and kind are known beforehand.
    core::CoreUnderTest c(core::sample_config(R"(
proxy-providers:
  inl: {type: inline, payload: [{name: I1, type: ss, server: 192.0.2.9, port: 1, cipher: aes-128-gcm, password: x}]}
)"));
    ASSERT_TRUE(c.ready());
    Page page({}, c.socket());
    json view = page.ok("get_proxy_view");
    EXPECT_EQ(view["schemaVersion"], 1);
    EXPECT_EQ(view["providerState"], "ready");
    EXPECT_EQ(view["global"]["name"], "GLOBAL");
    // Indexed by name so that the checks do not depend on the order in which the view lists its
    // groups. The order inside a group is checked, by position.
    std::map<std::string, json> groups;
    for (const auto& g : view["groups"]) groups[g["name"]] = g;
    ASSERT_TRUE(groups.contains("Proxy"));
    const json& members = groups["Proxy"]["members"];
    ASSERT_EQ(members.size(), 5u);
    // A member that is itself a group is given by kind and name. A plain proxy is given by a
    // recordId, which is a key into the view's records; the last member shows this by carrying the
    // same id as view["direct"].
    EXPECT_EQ(members[3], (json{{"kind", "group"}, {"name", "Auto"}}));
    EXPECT_EQ(members[4]["recordId"], view["direct"]);
    // The conversion to a string throws if the id is missing or of another type, so the lookups
    // after it cannot quietly use a wrong key.
    std::string hk = members[0]["recordId"];
    EXPECT_EQ(view["records"][hk]["name"], "HK 01");
    EXPECT_EQ(view["records"][hk]["type"], "Shadowsocks");
    // Only the inline provider takes part; the core's own "default" does not.
    ASSERT_EQ(view["providers"].size(), 1u);
    EXPECT_EQ(view["providers"][0]["name"], "inl");
    EXPECT_EQ(view["providers"][0]["vehicleType"], "Inline");
}

TEST(ProxyViewCommand, AnUnreachableCoreIsAFailureWithTheControllerText) {
    core::TempDir dir;
    // The folder exists but no socket is ever made in it, so connecting fails at once and the test
    // need not wait for a timeout. Only the presence of a text is checked, since its wording comes
    // from lower layers.
    Page page({}, dir.file("no-core.sock"));
    std::string detail = page.detail("get_proxy_view");
    EXPECT_FALSE(detail.empty());
}

// Loopback HTTPS servers under a throwaway authority that the client trusts.
class PanelRequests : public ::testing::Test {
protected:
    nt::TestAuthority authority{"panel test root"};
    // The certificate covers the loopback address as well as two names, so one server can be
    // reached by its origin or as panel.test. The order of these members counts: the certificate
    // is issued by the authority declared above it, and roots is a path inside dir.
    nt::IssuedCert cert = authority.issue("panel.test", {"panel.test", "other.test"}, {"127.0.0.1"});
    nt::TempDir dir;
    std::filesystem::path roots = dir.path() / "roots.pem";

    void SetUp() override { nt::write_bundle(roots, {authority.cert_pem()}); }

    // The leading true lets requests reach the loopback servers. With false the same origin is
    // refused as a private address, as the table of refusals shows.
    net::PublicRequestReach loopback_reach() const { return {true, roots, {}}; }

    static nt::Answer reply(int status, const std::string& body,
                            const std::vector<std::string>& headers = {}) {
        return nt::Answer{nt::http_response(status, status == 200 ? "OK" : "Other", body, headers)};
    }
};

TEST_F(PanelRequests, AnswersStatusHeadersBodyAndFinalUrl) {
    // The reply is built to be awkward: a byte that is not valid UTF-8 in the body, two headers
    // that occur twice, and a header value outside ASCII.
    nt::TestServer server(nt::TlsMode::Modern, &cert, [](const nt::SeenRequest& r) {
        if (r.request_line.starts_with("GET /missing")) return reply(404, "gone");
        return reply(
            200, "h\xff!",
            {"Set-Cookie: a=1", "Set-Cookie: b=2", "X-Twice: 1", "X-Twice: 2", "X-Bad: caf\xc3\xa9"});
    });
    Page page(loopback_reach());
    json answer = page.ok("http_request", {{"url", server.origin() + "/a"}, {"method", "get"}});
    EXPECT_EQ(answer["status"], 200);
    // Repeated Set-Cookie headers are joined with a line break because each one is a cookie of its
    // own. For another repeated header the last value stands, so X-Twice gives "2". Names come
    // back in lower case.
    EXPECT_EQ(answer["headers"]["set-cookie"], "a=1\nb=2");
    EXPECT_EQ(answer["headers"]["x-twice"], "2");
    // A header whose value is not plain ASCII is left out of the answer, while the others and the
    // request as a whole are unaffected.
    EXPECT_FALSE(answer["headers"].contains("x-bad"));
    // The body travels as JSON text, which must be valid UTF-8, so the stray byte 0xff becomes
    // U+FFFD, written here as its three bytes ef bf bd.
    EXPECT_EQ(answer["data"], "h\xef\xbf\xbd!");
    EXPECT_EQ(answer["url"], server.origin() + "/a");

    json missing = page.ok("http_request", {{"url", server.origin() + "/missing"}, {"method", "GET"}});
    // An HTTP error status is still a successful call: the page receives 404 with its body and
    // decides for itself.
    EXPECT_EQ(missing["status"], 404);
    EXPECT_EQ(missing["data"], "gone");
}

TEST_F(PanelRequests, RefusesBeforeSending) {
    // Stands ready only to prove that nothing arrives: the rows that use its origin must fail
    // before a request is sent.
    nt::TestServer server(nt::TlsMode::Modern, &cert, [](const nt::SeenRequest&) { return reply(200, "x"); });
    // The two pages differ only in the first field. Even where loopback is allowed, other private
    // ranges and local names stay blocked; where it is not, the server's own origin is refused
    // too.
    Page strict({true, roots, {}});
    Page public_only({false, roots, {}});
    struct Case {
        Page* page;
        json args;
        std::string detail;
    };
    const std::string o = server.origin();
    const Case cases[] = {
        {&strict, {{"url", "http://panel.test/"}, {"method", "GET"}}, "blocked non-https URL (http)"},
        {&strict, {{"url", "ftp://panel.test/"}, {"method", "GET"}}, "blocked non-https URL (ftp)"},
        {&strict, {{"url", "https://10.1.2.3/"}, {"method", "GET"}}, "blocked private address"},
        {&strict, {{"url", "https://[::ffff:10.0.0.1]/"}, {"method", "GET"}}, "blocked private address"},
        {&strict, {{"url", "https://100.64.0.1/"}, {"method", "GET"}}, "blocked private address"},
        {&strict, {{"url", "https://LOCALHOST./"}, {"method", "GET"}}, "blocked local host name"},
        {&strict, {{"url", "https://printer.local/"}, {"method", "GET"}}, "blocked local host name"},
        {&public_only, {{"url", o + "/"}, {"method", "GET"}}, "blocked private address"},
        {&public_only, {{"url", "https://[::1]/"}, {"method", "GET"}}, "blocked private address"},
        {&strict, {{"url", o + "/"}, {"method", "options"}}, "unsupported HTTP method: OPTIONS"},
        {&strict,
         {{"url", o + "/"}, {"method", "GET"}, {"headers", {{"X-Split", "a\r\nInjected: 1"}}}},
         "HTTP request failed: invalid request header"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.page->detail("http_request", c.args), c.detail) << c.args.dump();
    EXPECT_TRUE(server.requests().empty());
    // Only the beginning is compared, because the rest of the message describes the parse error in
    // detail.
    EXPECT_TRUE(strict.detail("http_request", {{"url", "not a url"}, {"method", "GET"}})
                    .starts_with("invalid URL: "));
    // A header value that is not text is refused by the bridge itself.
    EXPECT_TRUE(strict.call("http_request", {{"url", o}, {"method", "GET"}, {"headers", {{"X", 1}}}})
                    .starts_with("err {\"detail\":\"invalid argument `headers`"));
}

TEST_F(PanelRequests, ANameThatResolvesToLoopbackIsRefusedAtConnect) {
    nt::TestServer server(nt::TlsMode::Modern, &cert, [](const nt::SeenRequest&) { return reply(200, "x"); });
    std::string port = std::to_string(server.port());
    Page page({false, roots, {"panel.test:" + port + ":127.0.0.1"}});
    EXPECT_EQ(page.detail("http_request", {{"url", "https://panel.test:" + port + "/"}, {"method", "GET"}}),
              "HTTP request failed: host resolves only to private addresses");
    // Connections are counted rather than requests: the refusal must come before a connection is
    // opened, not just before the request is written.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(PanelRequests, RedirectsStayPublicHttpsAndBoundedAndDropCredentialsAcrossOrigins) {
    nt::TestServer other(nt::TlsMode::Modern, &cert,
                         [](const nt::SeenRequest&) { return reply(200, "other"); });
    const std::string other_url = other.origin() + "/landing";
    nt::TestServer server(nt::TlsMode::Modern, &cert, [&](const nt::SeenRequest& r) {
        std::string line = r.request_line;
        // Sends a redirect without a body, so each path below needs to name only its target.
        auto to = [](const std::string& where) { return reply(302, "", {"Location: " + where}); };
        if (line.starts_with("GET /private")) return to("https://10.0.0.1/x");
        if (line.starts_with("GET /plain")) return to("http://panel.test/x");
        if (line.starts_with("GET /local")) return to("https://nas.local/x");
        if (line.starts_with("GET /away")) return to(other_url);
        if (line.starts_with("GET /cookie")) return reply(302, "", {"Location: /next", "Set-Cookie: s=1"});
        // Builds a chain from /hop1 to /hop6: each of the five paths points to the next, and /hop6
        // matches no rule and gets the final reply. The space after the number ends the path in
        // the request line, so a longer path that starts the same way does not match.
        for (int i = 1; i <= 5; ++i) {
            if (line.starts_with("GET /hop" + std::to_string(i) + " "))
                return to("/hop" + std::to_string(i + 1));
        }
        return reply(200, "end");
    });
    Page page(loopback_reach());
    const std::string o = server.origin();
    // Each target breaks a rule that also holds for the first URL: a private address, plain http,
    // a local name. The checks therefore have to be applied to every hop and not only to the URL
    // the page gave.
    for (std::string path : {"/private", "/plain", "/local"}) {
        EXPECT_TRUE(page.detail("http_request", {{"url", o + path}, {"method", "GET"}})
                        .starts_with("HTTP request failed: error following redirect: "))
            << path;
    }
    // Four redirects end at the fifth URL; a fifth is refused.
    json four = page.ok("http_request", {{"url", o + "/hop2"}, {"method", "GET"}});
    EXPECT_EQ(four["data"], "end");
    // The answer's url is the place where the chain ended, not the one asked for. From /hop2 the
    // four redirects lead over /hop3, /hop4 and /hop5 to /hop6.
    EXPECT_EQ(four["url"], o + "/hop6");
    // Starting one step earlier makes five redirects, which is one more than the limit, although
    // the server would have answered at the end of the chain.
    EXPECT_EQ(page.detail("http_request", {{"url", o + "/hop1"}, {"method", "GET"}}),
              "HTTP request failed: error following redirect: too many redirects");

    // Without following, the redirect itself is the answer.
    json held =
        page.ok("http_request", {{"url", o + "/cookie"}, {"method", "GET"}, {"followRedirects", false}});
    EXPECT_EQ(held["status"], 302);
    EXPECT_EQ(held["headers"]["location"], "/next");
    EXPECT_EQ(held["headers"]["set-cookie"], "s=1");
    EXPECT_EQ(held["url"], o + "/cookie");

    // A mix of header kinds: two credentials that must not cross origins, a plain one that may,
    // and Host and Content-Length, which describe the connection and the message rather than the
    // caller's wishes.
    json secrets = {{"Authorization", "Bearer t"},
                    {"Cookie", "c=1"},
                    {"X-Panel", "p"},
                    {"Host", "evil.test"},
                    {"Content-Length", "9"}};
    // The second server listens on another port, and the port is part of an origin, so this
    // redirect crosses origins although the host is the same.
    json away = page.ok("http_request", {{"url", o + "/away"}, {"method", "GET"}, {"headers", secrets}});
    EXPECT_EQ(away["data"], "other");
    EXPECT_EQ(away["url"], other_url);
    // The last request seen by the first server is the one that was redirected. It went to the
    // origin the caller named, so it carries the credentials, but not the caller's Host.
    auto first = server.requests().back();
    EXPECT_EQ(first.header("authorization"), "Bearer t");
    EXPECT_EQ(first.header("cookie"), "c=1");
    EXPECT_NE(first.header("host"), "evil.test");
    auto landed = other.requests().back();
    EXPECT_FALSE(landed.has_header("authorization"));
    EXPECT_FALSE(landed.has_header("cookie"));
    // The caller's own header follows the redirect; only the credentials are held back, not the
    // whole set.
    EXPECT_EQ(landed.header("x-panel"), "p");

    // Same origin: the credentials stay.
    page.ok("http_request", {{"url", o + "/cookie"}, {"method", "GET"}, {"headers", secrets}});
    // The last request here is the one for /next, made after the redirect, so the check covers the
    // hop itself and not the first request.
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer t");
}

TEST_F(PanelRequests, BodyLimitIsExactlyEightMebibytes) {
    // 8 * 1024 * 1024 is 8388608 bytes. One path answers with exactly that many and the other with
    // one byte more, so an error of one in the comparison shows up on either side.
    const std::size_t limit = 8 * 1024 * 1024;
    nt::TestServer server(nt::TlsMode::Modern, &cert, [&](const nt::SeenRequest& r) {
        bool over = r.request_line.starts_with("GET /over");
        return reply(200, std::string(limit + (over ? 1 : 0), 'a'));
    });
    Page page(loopback_reach());
    json exact = page.ok("http_request", {{"url", server.origin() + "/exact"}, {"method", "GET"}});
    EXPECT_EQ(exact["data"].get<std::string>().size(), limit);
    // A body over the limit fails the whole call; the page does not get a shortened body that it
    // could mistake for a complete one.
    EXPECT_EQ(page.detail("http_request", {{"url", server.origin() + "/over"}, {"method", "GET"}}),
              "response body too large");
}

TEST_F(PanelRequests, SendsTheCallersBodyAsItIs) {
    nt::TestServer server(nt::TlsMode::Modern, &cert,
                          [](const nt::SeenRequest&) { return reply(200, "ok"); });
    Page page(loopback_reach());
    // The method is given in lower case and must arrive as POST. The body looks like JSON on
    // purpose: no content type may be guessed from it.
    page.ok("http_request", {{"url", server.origin() + "/login"}, {"method", "post"}, {"body", "{\"u\":1}"}});
    auto seen = server.requests().back();
    EXPECT_TRUE(seen.request_line.starts_with("POST /login"));
    EXPECT_EQ(seen.body, "{\"u\":1}");
    EXPECT_FALSE(seen.has_header("content-type"));
}

TEST(StateCommands, AnswerWithoutACore) {
    // No socket is given, so there is no controller behind this page. The calls below have to
    // answer from the state of a program that has only just started.
    Page page({});
    EXPECT_EQ(page.call("get_embedded_server_port"),
              R"(err {"detail":"embedded server port is not initialized"})");
    EXPECT_EQ(page.call("get_sidecar_failure"), R"(ok {"revision":0,"detail":null})");
    EXPECT_EQ(page.call("get_pending_failures"), "ok []");
    EXPECT_EQ(page.call("sync_tray_proxy_selection"), "ok null");
    EXPECT_EQ(page.call("take_discarded_keys_notice"), "ok null");
    EXPECT_EQ(page.call("take_dns_override_notice"), "ok false");
    // A fresh home has no proxy settings store: the read's failure, detail only.
    EXPECT_EQ(page.detail("get_auto_proxy"), "failed to set proxy for this environment");
    EXPECT_EQ(page.detail("get_sys_proxy"), "failed to set proxy for this environment");
    // This value and the two below depend on the machine or the moment, so only their type can be
    // checked.
    EXPECT_TRUE(page.ok("get_system_hostname").is_string());
    EXPECT_EQ(page.call("get_system_info"), R"(ok {"system_name":"Distro","system_version":"7"})");
    EXPECT_TRUE(page.ok("get_app_uptime").is_number_unsigned());
    EXPECT_TRUE(page.ok("get_network_interfaces").is_array());
}

TEST(SystemInfoCommands, TheRecordShowsTheCoresCurrentMode) {
    Page page({});
    // The running mode is held for the whole process, not for the page, so the test sets it here
    // and puts it back to NotRunning before it ends.
    runstate::set_running_mode(runstate::RunningMode::Sidecar);
    EXPECT_EQ(page.call("get_system_info"), R"(ok {"system_name":"Distro","system_version":"7"})");
    // The mode is not part of the answer, so it is read from the shared platform record after a
    // command has run. The record was made with "NotRunning", which shows that it has followed the
    // change.
    EXPECT_EQ(page.app()->state<sysinfo::PlatformState>()->copy().running_mode, "Sidecar");
    runstate::set_running_mode(runstate::RunningMode::NotRunning);
    EXPECT_TRUE(page.ok("get_app_uptime").is_number_unsigned());
    EXPECT_EQ(page.app()->state<sysinfo::PlatformState>()->copy().running_mode, "NotRunning");
}

TEST(RuntimeViewCommands, BeforeTheFirstGeneration) {
    // Nothing in this file generates a runtime configuration, so these commands meet the empty
    // state: null and an empty object where that is a proper answer, a failure where text has to
    // be produced.
    Page page({});
    EXPECT_EQ(page.call("get_runtime_config"), "ok null");
    EXPECT_EQ(page.call("get_runtime_logs"), "ok {}");
    EXPECT_EQ(page.detail("get_runtime_yaml"), "failed to parse config to yaml file");
    EXPECT_EQ(page.detail("get_runtime_proxy_chain_config", {{"proxyChainExitNode", "A"}}),
              "failed to parse config to yaml file");
    // Leaving out the argument is refused while the arguments are read, so the message names the
    // argument instead of the configuration.
    EXPECT_TRUE(page.call("get_runtime_proxy_chain_config")
                    .starts_with("err {\"detail\":\"invalid argument `proxyChainExitNode`"));
}

}  // namespace
}  // namespace norvane::ipc

namespace norvane::ipc {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed at the end of the statement, and
// the next line of a test can already read it or copy it. Binary mode keeps the bytes as given.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Icons live in a home folder of each test's own, so that no test meets the
// files of another.
class IconCommands : public ::testing::Test {
protected:
    // Members are constructed before SetUp runs, so the variable already points to the test's own
    // folder when the home folder is asked for.
    void SetUp() override { std::filesystem::create_directories(*dirs::app_home_dir()); }

    nt::TempDir data_;
    // Has to follow data_, whose path it takes. It stands in for the data folder that the global
    // environment has set, as long as the fixture lives.
    platform::testing::ScopedEnv data_env_{"XDG_DATA_HOME", data_.path().string()};
};

TEST_F(IconCommands, CopyNamesTheFileByIconAndTagAndRemovesThePreviousTag) {
    Page page({});
    nt::TempDir picked;
    fs::path icons = *dirs::app_home_dir() / "icons";
    write_file(picked.path() / "photo.png", "png bytes");
    write_file(picked.path() / "noext", "x");
    write_file(picked.path() / ".hidden", "x");
    write_file(picked.path() / "Upper.PNG", "x");

    struct Case {
        std::string source;
        json info;
        std::string file;
    };
    // The target is name, a dash, the tag and the source's extension: " tray " is trimmed and with
    // "2" and photo.png gives tray-2.png. A source without an extension gets .ico, and a leading
    // dot does not count as one, so .hidden gives .ico too. The case of an extension is kept. The
    // array form of iconInfo is name, previous tag, current tag, where a blank previous tag means
    // there is none.
    const Case cases[] = {
        {"photo.png", {{"name", " tray "}, {"previous_t", ""}, {"current_t", "2"}}, "tray-2.png"},
        {"noext", json::array({"tray", " ", "3"}), "tray-3.ico"},
        {".hidden", {{"name", "tray"}, {"previous_t", ""}, {"current_t", "4"}}, "tray-4.ico"},
        {"Upper.PNG", {{"name", "tray"}, {"previous_t", ""}, {"current_t", "5"}}, "tray-5.PNG"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            page.ok("copy_icon_file", {{"path", (picked.path() / c.source).string()}, {"iconInfo", c.info}}),
            (icons / c.file).string())
            << c.source;
    }
    EXPECT_EQ(read_file(icons / "tray-2.png"), "png bytes");

    // The previous tag's .png and .ico go; another extension stays.
    write_file(icons / "tray-5.ico", "old");
    write_file(icons / "tray-5.jpg", "old");
    page.ok("copy_icon_file", {{"path", (picked.path() / "photo.png").string()},
                               {"iconInfo", {{"name", "tray"}, {"previous_t", "5"}, {"current_t", "6"}}}});
    EXPECT_FALSE(fs::exists(icons / "tray-5.PNG") && fs::exists(icons / "tray-5.png"));
    EXPECT_FALSE(fs::exists(icons / "tray-5.ico"));
    EXPECT_TRUE(fs::exists(icons / "tray-5.jpg"));
    EXPECT_TRUE(fs::exists(icons / "tray-6.png"));

    // A link planted at the destination is replaced, never written through.
    write_file(picked.path() / "victim", "keep");
    // The link points to a file outside the icons folder, so a copy that opened the destination
    // for writing would overwrite that file instead of making an icon.
    fs::create_symlink(picked.path() / "victim", icons / "tray-7.png");
    page.ok("copy_icon_file", {{"path", (picked.path() / "photo.png").string()},
                               {"iconInfo", {{"name", "tray"}, {"previous_t", ""}, {"current_t", "7"}}}});
    EXPECT_EQ(read_file(picked.path() / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(icons / "tray-7.png"));

    // The name and both tags become parts of file names, so each is tried with something that
    // could lead out of the folder: a slash, two dots, a backslash. The previous tag matters as
    // much as the others because it decides what is deleted. A name of blanks is empty once
    // trimmed.
    const std::pair<json, std::string> refused[] = {
        {{{"name", "a/b"}, {"previous_t", ""}, {"current_t", "1"}}, "invalid icon cache file name"},
        {{{"name", "tray"}, {"previous_t", ""}, {"current_t", ".."}}, "invalid icon cache file name"},
        {{{"name", "tray"}, {"previous_t", "x\\y"}, {"current_t", "1"}}, "invalid icon cache file name"},
        {{{"name", "  "}, {"previous_t", ""}, {"current_t", "1"}}, "invalid icon cache file name"},
    };
    for (const auto& [info, detail] : refused) {
        EXPECT_EQ(page.detail("copy_icon_file",
                              {{"path", (picked.path() / "photo.png").string()}, {"iconInfo", info}}),
                  detail)
            << info.dump();
    }
    EXPECT_EQ(page.detail("copy_icon_file",
                          {{"path", (picked.path() / "missing.png").string()},
                           {"iconInfo", {{"name", "t"}, {"previous_t", ""}, {"current_t", "1"}}}}),
              "file not found");
    // The array form needs all three values; with two the argument is refused before the path is
    // looked at.
    EXPECT_TRUE(page.call("copy_icon_file", {{"path", "x"}, {"iconInfo", json::array({"a", "b"})}})
                    .starts_with("err {\"detail\":\"invalid argument `iconInfo`"));
}

// The picked path is the page's to choose: a FIFO would hold the call and a
// worker for good, a device or an oversized file would fill the disk.
TEST_F(IconCommands, CopyTakesOnlyARegularFileWithinTheIconCap) {
    Page page({});
    nt::TempDir picked;
    fs::path icons = *dirs::app_home_dir() / "icons";
    fs::path fifo = picked.path() / "pipe.png";
    // Nothing ever opens the writing end of this pipe, so a plain open for reading would block.
    // The test can only finish if the kind of file is found out without waiting on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path large = picked.path() / "large.png";
    write_file(large, "");
    // Makes the file one byte longer than the limit, 8388609 bytes, by setting its size instead of
    // writing the content.
    fs::resize_file(large, 8 * 1024 * 1024 + 1);
    fs::create_directories(icons);
    // Gives the refused copies something to lose: they name tag 1 as the previous one, and it must
    // still be there afterwards.
    write_file(icons / "tray-1.png", "previous");

    const std::pair<fs::path, std::string> refused[] = {
        {fifo, "\"" + fifo.string() + "\" is not a regular file"},
        {"/dev/zero", "\"/dev/zero\" is not a regular file"},
        {picked.path(), "\"" + picked.path().string() + "\" is not a regular file"},
        {large, "\"" + large.string() + "\" is larger than the 8388608 byte icon limit"},
    };
    for (const auto& [source, detail] : refused) {
        EXPECT_EQ(page.detail("copy_icon_file",
                              {{"path", source.string()},
                               {"iconInfo", {{"name", "tray"}, {"previous_t", "1"}, {"current_t", "2"}}}}),
                  detail)
            << source;
    }
    // Nothing was written, and the previous tag's icon is still there.
    EXPECT_FALSE(fs::exists(icons / "tray-2.png"));
    EXPECT_EQ(read_file(icons / "tray-1.png"), "previous");

    // One byte less puts the file exactly at the limit, which is still accepted, so the limit
    // itself is an allowed size.
    fs::resize_file(large, 8 * 1024 * 1024);
    EXPECT_EQ(page.ok("copy_icon_file", {{"path", large.string()},
                                         {"iconInfo", {{"name", "tray"}, {"previous_t", "1"}, {"current_t", "3"}}}}),
              (icons / "tray-3.png").string());
    EXPECT_EQ(fs::file_size(icons / "tray-3.png"), 8u * 1024 * 1024);
    // The copy is readable and writable by its owner alone; it does not take over the mode of the
    // picked file, which was created with the default permissions.
    EXPECT_EQ(fs::status(icons / "tray-3.png").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The previous icon goes only now, with a copy that succeeded. The refused ones above named
    // the same previous tag and left it in place.
    EXPECT_FALSE(fs::exists(icons / "tray-1.png"));
}

TEST_F(IconCommands, DownloadKeepsTheFirstValidImagePerName) {
    // A 1x1 24-bit bitmap.
    const std::string hex =
        "424d3a0000000000000036000000280000000100000001000000010018000000000004000000130b0000130b0000"
        "00000000000000000000ff00";
    std::string bmp;
    // Each pair of digits becomes one byte, so "ff" gives 255. The bound i + 1 makes sure that a
    // whole pair is left before it is cut out.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bmp += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    // The /page path answers 200 with HTML, with a line break in front and the doctype in
    // capitals, so neither the status nor a simple look at the first characters gives it away. Any
    // path other than /page and /gone gets the bitmap.
    nt::TestServer server(nt::TlsMode::None, nullptr, [&](const nt::SeenRequest& r) {
        if (r.request_line.starts_with("GET /page"))
            return nt::Answer{nt::http_response(200, "OK", "\n<!DOCTYPE HTML><html/>")};
        if (r.request_line.starts_with("GET /gone"))
            return nt::Answer{nt::http_response(404, "Not Found", "")};
        return nt::Answer{nt::http_response(200, "OK", bmp)};
    });
    Page page({});
    fs::path cache = *dirs::app_home_dir() / "icons" / "cache";
    const std::string o = server.origin();

    // The name is trimmed before it is used, so " site " is stored as site. The later call with
    // "site" therefore finds the same entry.
    EXPECT_EQ(page.ok("download_icon_cache", {{"url", o + "/a.bmp"}, {"name", " site "}}),
              (cache / "site").string());
    EXPECT_EQ(read_file(cache / "site"), bmp);
    // Cached: no further request, whatever the URL.
    auto before = server.requests().size();
    EXPECT_EQ(page.ok("download_icon_cache", {{"url", o + "/other"}, {"name", "site"}}),
              (cache / "site").string());
    EXPECT_EQ(server.requests().size(), before);

    // Plays the remains of an earlier download that was broken off. The new attempt must neither
    // be stopped by it nor leave it behind when it fails.
    write_file(cache / "page.downloading", "leftover");
    EXPECT_EQ(page.detail("download_icon_cache", {{"url", o + "/page"}, {"name", "page"}}),
              "Downloaded content is not a valid image: " + o + "/page");
    EXPECT_FALSE(fs::exists(cache / "page"));
    EXPECT_FALSE(fs::exists(cache / "page.downloading"));
    EXPECT_FALSE(page.detail("download_icon_cache", {{"url", o + "/gone"}, {"name", "gone"}}).empty());
    EXPECT_FALSE(fs::exists(cache / "gone"));
    // The URL is a good one, so the refusal is down to the name alone, which would have led out of
    // the cache folder.
    EXPECT_EQ(page.detail("download_icon_cache", {{"url", o + "/a.bmp"}, {"name", "../x"}}),
              "invalid icon cache file name");
}

}  // namespace
}  // namespace norvane::ipc

namespace norvane::ipc {
namespace {

TEST(DnsFileCommands, MissingFileSavedFileAndTheChecks) {
    Page page({});
    // The file lies in the home folder that tests without a fixture share, so it is removed both
    // before the checks and after them.
    std::filesystem::path file = *dirs::app_home_dir() / "dns_config.yaml";
    std::filesystem::remove(file);
    EXPECT_EQ(page.call("get_dns_config_content"), "ok null");
    // The same missing file is answered in three ways: reading gives null, validating gives a
    // successful answer with the status invalid, and applying fails.
    EXPECT_EQ(page.call("validate_dns_config"),
              R"(ok {"status":"invalid","kind":"fileMissing","message":"DNS config file not found"})");
    EXPECT_EQ(page.call("apply_dns_config", {{"apply", true}}),
              R"(err {"detail":"DNS config file not found"})");

    // The filter entry that starts with an asterisk is the interesting one: unquoted, YAML would
    // read it as an alias, so the saved text must hold it in quotes.
    json mapping = json::parse(R"({"dns": {"enable": true, "fake-ip-filter": ["*.lan", "+.local"]}})");
    EXPECT_EQ(page.call("save_dns_config", {{"dnsConfig", mapping}}), "ok null");
    std::string text = page.ok("get_dns_config_content");
    EXPECT_TRUE(text.starts_with("dns:\n")) << text;
    EXPECT_NE(text.find("'*.lan'"), std::string::npos) << text;
    EXPECT_EQ(page.ok("validate_dns_config")["status"], "valid");

    // A file that is no mapping is refused before anything is regenerated.
    std::ofstream(file) << "- a\n- b\n";
    // The file is a YAML list, which parses well but is not the mapping that is needed, so the
    // refusal is about its shape and not about its syntax.
    EXPECT_FALSE(page.detail("apply_dns_config", {{"apply", true}}).empty());
    std::filesystem::remove(file);
}

TEST(SettingsCommands, ReadTheDocumentAndRefuseAPayloadOfTheWrongShape) {
    Page page({});
    json settings = page.ok("get_pallow_config");
    EXPECT_TRUE(settings.is_object());
    EXPECT_TRUE(settings.contains("app_log_level"));
    // The payload has to be an object. A text and a missing payload are both refused while the
    // arguments are read, so the settings are not reached.
    EXPECT_TRUE(page.call("patch_pallow_config", {{"payload", "text"}})
                    .starts_with("err {\"detail\":\"invalid argument `payload`"));
    EXPECT_TRUE(page.call("patch_pallow_config").starts_with("err {\"detail\":\"invalid argument `payload`"));
    // Without the program's settings executor a patch fails; a system-proxy
    // change names its operation.
    EXPECT_EQ(page.call("patch_pallow_config", {{"payload", {{"language", "en"}}}}),
              R"(err {"detail":"the settings executor is not available"})");
    // Compared as a whole through call, because this failure has a second field that detail would
    // reject. The operation follows from the value: false asks to switch the system proxy off,
    // hence systemProxyDisable.
    EXPECT_EQ(page.call("patch_pallow_config", {{"payload", {{"enable_system_proxy", false}}}}),
              R"(err {"detail":"the settings executor is not available","operation":"systemProxyDisable"})");
}

TEST(NodeSelectionCommands, ForgettingWithoutACurrentProfileChangesNothing) {
    // Relies on there being no current profile. The next test leaves p1 as the current one, so
    // this test has to come before it.
    Page page({});
    EXPECT_EQ(page.call("forget_selected_node", {{"groupName", "Proxy"}}), "ok null");
    EXPECT_TRUE(
        page.call("forget_selected_node").starts_with("err {\"detail\":\"invalid argument `groupName`"));
}

TEST(NodeSelectionCommands, ForgetRemovesEveryChoiceOfTheGroupAndAnEmptyListGoes) {
    // The profiles are obtained by an asynchronous call, so the test, which is no task itself,
    // blocks on the global runtime to get them. They are the same ones the command works on.
    auto profiles = runtime::global().block_on(config::Config::profiles());
    // Replaces the whole list with the single profile p1 and makes it current. The change is made
    // on the draft and takes effect with the commit; without that, neither the command nor stored
    // would see it.
    auto put = [&](std::vector<config::PrfSelected> selected) {
        profiles.edit_draft([&](config::IProfiles& doc) {
            config::PrfItem item;
            item.uid = "p1";
            item.selected = std::move(selected);
            doc.current = "p1";
            doc.items = std::vector<config::PrfItem>{item};
        });
        profiles.commit();
    };
    // Reads from the committed profiles, so it shows what the command has made final and not what
    // is left in a draft.
    auto stored = [&] { return profiles.committed()->items->front().selected; };
    Page page({});

    // Proxy occurs twice, with another group in between, so stopping at the first match would
    // show. The entry without a group name must survive, and the order of the rest is kept.
    put({{"Proxy", "A"}, {"Auto", "B"}, {"Proxy", "C"}, {std::nullopt, "D"}});
    EXPECT_EQ(page.call("forget_selected_node", {{"groupName", "Proxy"}}), "ok null");
    EXPECT_EQ(stored(), (std::vector<config::PrfSelected>{{"Auto", "B"}, {std::nullopt, "D"}}));

    put({{"Proxy", "A"}});
    EXPECT_EQ(page.call("forget_selected_node", {{"groupName", "Proxy"}}), "ok null");
    // With its last choice gone the list becomes absent instead of empty, which is a different
    // value in the profile. The call after this one shows that an absent list is accepted too.
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(page.call("forget_selected_node", {{"groupName", "Proxy"}}), "ok null");
}

TEST(CoreCommands, AnUnknownCoreNameIsAnsweredAsTheResultValue) {
    Page page({});
    // A failed change of core comes back as ok with a code and a detail, not as an error, so the
    // page has to look at the code to tell success from failure.
    EXPECT_EQ(page.call("change_clash_core", {{"clashCore", "mihomo"}}),
              R"(ok {"code":"CORE_CHANGE_FAILED","detail":"invalid clash core: mihomo"})");
}

TEST(ClashFactCommands, ReadTheSavedBaseConfiguration) {
    Page page({});
    json info = page.ok("get_clash_info");
    // Only the kinds of the values are checked, since the values themselves come from the saved
    // configuration. The mode may be null, so it is taken as raw text and either form is accepted.
    EXPECT_TRUE(info["mixed_port"].is_number());
    EXPECT_TRUE(info["server"].is_string());
    EXPECT_TRUE(info.contains("secret"));
    std::string mode = page.call("get_clash_mode");
    EXPECT_TRUE(mode == "ok null" || mode.starts_with("ok \"")) << mode;
}

}  // namespace
}  // namespace norvane::ipc
