// Every command of the plugin through its command frame against the
// stand-in core, over the core's Unix socket and over TCP with the secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/controller/testing/shell.hpp"
#include "tests/support/stub-core/testing/harness.hpp"

namespace norvane::controller {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using testing::PluginShell;
using testing::rejection_text;
namespace core = stub_core::testing;

// A fixed port: a restarted core listens where it listened before.
std::string core_extra() {
    // The raw string opens with a line break, which ends the port's line; without it `secret`
    // would run into the address. The upgrade error is the text that the upgrade_core check below
    // relies on.
    return "external-controller: 127.0.0.1:" + std::to_string(stub_core::testing::free_port()) + R"(
secret: s3cret
stub-core:
  upgrade-error: "update error: Already Using Latest Version v1.19.0"
)";
}

// Shared base of both transports. It leaves the protocol alone, so over_socket and CoreGone depend
// on the local socket being the default.
ControllerPluginOptions quick() {
    ControllerPluginOptions options;
    options.timeout = std::chrono::milliseconds(3000);
    options.operations.delay_margin = std::chrono::milliseconds(500);
    return options;
}

ControllerPluginOptions over_socket(const core::CoreUnderTest& c) {
    auto options = quick();
    options.socket_path = c.socket();
    // The lambda keeps its own copy of the directory path, so the options do not refer back to the
    // core object.
    options.home_dir = [home = c.dir().path()]() -> Result<std::filesystem::path> { return home; };
    return options;
}

// The secret is a parameter so that a test can hand over a wrong one; the core's own is fixed in
// core_extra().
ControllerPluginOptions over_tcp(const core::CoreUnderTest& c, std::optional<std::string> secret) {
    auto options = quick();
    auto address = *parse_host_port(c.tcp());
    options.protocol = ControllerProtocol::Tcp;
    options.external_host = address.first;
    options.external_port = address.second;
    options.secret = std::move(secret);
    options.home_dir = [home = c.dir().path()]() -> Result<std::filesystem::path> { return home; };
    return options;
}

// Uses EXPECT because the ASSERT macros need a function returning void. A rejected command is
// reported with its name and yields null, so a lookup such as ["type"] on the result then fails
// its comparison instead of ending the test there.
json resolved(const shell::CommandReply& r, const std::string& what) {
    EXPECT_TRUE(r.ok) << what << ": " << r.json;
    return r.ok ? json::parse(r.json) : json();
}

// The parameter picks the transport: false is the Unix socket, true is TCP with the right secret.
// Expectations are the same for both unless a test asks GetParam().
class CoreCommands : public ::testing::TestWithParam<bool> {
protected:
    core::CoreUnderTest c{core::sample_config(core_extra())};
    // Gives the delay tests a local URL to probe, so they do not depend on an outside network.
    core::LoopbackServer target{204};

    PluginShell shell_for() { return PluginShell(GetParam() ? over_tcp(c, "s3cret") : over_socket(c)); }
};

// Reads proxies, groups, providers and rules, and changes a selection. Commands without a result
// are expected to resolve to the JSON text "null"; refusals by the core appear as "Failed
// Response, " followed by a message.
TEST_P(CoreCommands, ReadAndSteerTheCore) {
    ASSERT_TRUE(c.ready());
    auto s = shell_for();
    std::string test_url = target.url("/gen_204");

    EXPECT_EQ(resolved(s.call("get_version"), "version"), (json{{"meta", true}, {"version", "v1.19.0"}}));
    EXPECT_TRUE(resolved(s.call("get_proxies"), "proxies")["proxies"].contains("GLOBAL"));
    // The slash in the name has to reach the core as part of the name, not as a path separator.
    EXPECT_EQ(resolved(s.call("get_proxy_by_name", {{"proxyName", "JP/02"}}), "proxy")["type"], "Vmess");
    auto groups = resolved(s.call("get_groups"), "groups")["proxies"];
    EXPECT_GE(groups.size(), 4u);
    EXPECT_EQ(resolved(s.call("get_group_by_name", {{"groupName", "Auto"}}), "group")["type"], "URLTest");

    EXPECT_EQ(s.call("select_node_for_group", {{"groupName", "Proxy"}, {"node", "US 03"}}).json, "null");
    // Read back from the core, since the "null" above shows acceptance and not that the selection
    // changed.
    EXPECT_EQ(resolved(s.call("get_group_by_name", {{"groupName", "Proxy"}}), "group")["now"], "US 03");
    // Spread exists but is not a selector, so this refusal differs from the unknown name checked
    // next.
    EXPECT_EQ(rejection_text(s.call("select_node_for_group", {{"groupName", "Spread"}, {"node", "HK 01"}})),
              "Failed Response, Must be a Selector");
    EXPECT_EQ(rejection_text(s.call("get_proxy_by_name", {{"proxyName", "nope"}})),
              "Failed Response, Resource not found");
    EXPECT_EQ(s.call("unfixed_proxy", {{"groupName", "Auto"}}).json, "null");

    auto delay = resolved(
        s.call("delay_proxy_by_name", {{"proxyName", "HK 01"}, {"testUrl", test_url}, {"timeout", 2000}}),
        "delay");
    EXPECT_GT(delay["delay"].get<int>(), 0);
    // The core refuses a test it cannot run: a delay of 0, not a failure.
    EXPECT_EQ(resolved(s.call("delay_proxy_by_name",
                              {{"proxyName", "HK 01"}, {"testUrl", "http://192.0.2.1/"}, {"timeout", 500}}),
                       "refused delay"),
              (json{{"delay", 0}}));
    auto group_delay = resolved(
        s.call("delay_group",
               {{"groupName", "Auto"}, {"testUrl", test_url}, {"timeout", 2000}, {"keepFixed", true}}),
        "group delay");
    // A group's result is keyed by node name, and the name with a slash must come back unaltered.
    EXPECT_TRUE(group_delay.contains("HK 01"));
    EXPECT_TRUE(group_delay.contains("JP/02"));

    EXPECT_TRUE(resolved(s.call("get_proxy_providers"), "providers")["providers"].contains("default"));
    EXPECT_EQ(resolved(s.call("get_proxy_provider_by_name", {{"providerName", "default"}}),
                       "provider")["vehicleType"],
              "Compatible");
    EXPECT_EQ(s.call("update_proxy_provider", {{"providerName", "default"}}).json, "null");
    EXPECT_EQ(s.call("healthcheck_proxy_provider", {{"providerName", "default"}}).json, "null");
    EXPECT_GT(resolved(s.call("healthcheck_node_in_provider", {{"providerName", "default"},
                                                               {"proxyName", "US 03"},
                                                               {"testUrl", test_url},
                                                               {"timeout", 2000}}),
                       "node check")["delay"]
                  .get<int>(),
              0);
    EXPECT_EQ(resolved(s.call("get_rules"), "rules")["rules"].size(), 4u);
    // No rule providers is an empty object, unlike the connection list in the next test, which is
    // null when empty.
    EXPECT_EQ(resolved(s.call("get_rule_providers"), "rule providers"),
              (json{{"providers", json::object()}}));
    EXPECT_EQ(rejection_text(s.call("update_rule_provider", {{"providerName", "nope"}})),
              "Failed Response, Resource not found");
}

// The steps share one core and build on each other; the restart comes last because it takes the
// core away for a while.
TEST_P(CoreCommands, ConfigureAndMaintainTheCore) {
    ASSERT_TRUE(c.ready());
    auto s = shell_for();
    auto base = resolved(s.call("get_base_config"), "base config");
    EXPECT_EQ(base["mode"], "rule");
    EXPECT_EQ(s.call("patch_base_config", {{"data", {{"mode", "global"}}}}).json, "null");
    EXPECT_EQ(resolved(s.call("get_base_config"), "base config")["mode"], "global");
    // The plugin passes an unknown mode on and reports the core's refusal, so valid modes are not
    // checked on the plugin's side.
    EXPECT_EQ(rejection_text(s.call("patch_base_config", {{"data", {{"mode", "sideways"}}}})),
              "Failed Response, Body invalid");

    std::string config_file = c.dir().file("config.yaml");
    EXPECT_EQ(s.call("reload_config", {{"force", true}, {"configPath", config_file}}).json, "null");
    // The command's answer alone does not show which file was loaded, so the core's own event is
    // awaited and its path compared.
    auto reload = c.wait_event("reload");
    ASSERT_TRUE(reload);
    // Compared in canonical form, so a temporary directory reached through a symbolic link is
    // expected with the link resolved.
    EXPECT_EQ((*reload)["path"], std::filesystem::canonical(config_file).string());
    // rfind with position 0 tests for a prefix: it gives 0 when the text starts with "I/O error: "
    // and npos otherwise. The file lies outside the home directory set in the options, and the
    // wording after the prefix is left open.
    EXPECT_EQ(rejection_text(s.call("reload_config", {{"force", true}, {"configPath", "/etc/passwd"}}))
                  .rfind("I/O error: ", 0),
              0u);

    auto snapshot = resolved(s.call("get_connections"), "connections");
    EXPECT_TRUE(snapshot["connections"].is_null());
    EXPECT_EQ(s.call("close_all_connections").json, "null");
    // The snapshot above holds no connection, so this id is unknown to the core; closing it still
    // succeeds.
    EXPECT_EQ(s.call("close_connection", {{"connectionId", "0f9a"}}).json, "null");

    EXPECT_EQ(s.call("flush_fakeip").json, "null");
    // Failure texts name the request's URL. Over the Unix socket there is no host to name and
    // "localhost" stands in its place.
    std::string base_url = GetParam() ? "http://" + c.tcp() : "http://localhost";
    // Three layers of text are joined here: the kind's prefix, the command's own "flush dns cache
    // failed", and the HTTP client's decode failure with its URL.
    EXPECT_EQ(rejection_text(s.call("flush_dns")),
              "Failed Response, flush dns cache failed, error decoding response body for url (" + base_url +
                  "/cache/dns/flush)");
    EXPECT_EQ(s.call("update_geo").json, "null");
    EXPECT_EQ(s.call("upgrade_geo").json, "null");
    EXPECT_EQ(s.call("upgrade_ui").json, "null");
    // The core is set up to answer "update error: Already Using Latest Version v1.19.0"; the page
    // gets the short lower-case text without prefix or version.
    EXPECT_EQ(rejection_text(s.call("upgrade_core", {{"channel", "alpha"}, {"force", true}})),
              "Failed Response, already using latest version");
    auto upgrade = c.events("request");
    bool saw = false;
    // The log also holds the requests of earlier steps, so it is searched as a whole. The request
    // must be there although the command was rejected, with channel before force in the query.
    for (const auto& r : upgrade) saw |= r["path"] == "/upgrade" && r["query"] == "channel=alpha&force=true";
    EXPECT_TRUE(saw);

    EXPECT_EQ(s.call("restart").json, "null");
    // Without this wait the next call could meet a core that is not listening yet. The shell is
    // not rebuilt, which over TCP works because the port stays the same.
    ASSERT_TRUE(c.wait_event("ready", 1));
    EXPECT_EQ(resolved(s.call("get_version"), "version after restart")["version"], "v1.19.0");
}

INSTANTIATE_TEST_SUITE_P(Transports, CoreCommands, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("Tcp") : std::string("UnixSocket");
});

// Covers both halves with one core: TCP with a wrong and then a corrected secret, then the socket
// with a secret configured.
TEST(CoreOverTcp, TheSecretIsRequiredAndNeverSentOverTheSocket) {
    core::CoreUnderTest c(core::sample_config(core_extra()));
    ASSERT_TRUE(c.ready());
    PluginShell wrong(over_tcp(c, "wrong"));
    EXPECT_EQ(rejection_text(wrong.call("get_version")), "Failed Response, Unauthorized");
    // Changes the secret in the running plugin; the call after it succeeds on the same shell.
    EXPECT_EQ(wrong.call("update_secret", {{"secret", "s3cret"}}).json, "null");
    EXPECT_TRUE(wrong.call("get_version").ok);

    auto options = over_socket(c);
    // Set on purpose: the header's absence below then shows that the secret is held back, not that
    // none was known.
    options.secret = "s3cret";
    PluginShell local(options);
    ASSERT_TRUE(local.call("get_version").ok);
    auto requests = c.events("request");
    ASSERT_FALSE(requests.empty());
    // The newest entry belongs to the get_version just made; earlier ones came over TCP.
    const auto& last = requests.back();
    EXPECT_EQ(last["listener"], "unix");
    EXPECT_FALSE(last["headers"].contains("authorization"));
}

// Three times keep the causes apart: the client gives up after 150 ms, the core would answer after
// 3000 ms, and the 2000 ms bound fails if the client waited for that answer.
TEST(CoreTimeOuts, ASlowCoreFailsAfterTheClientsTimeOut) {
    core::CoreUnderTest c(
        core::sample_config("stub-core: {reply-delay-ms: 3000, reply-delay-paths: [/version]}\n"));
    ASSERT_TRUE(c.ready());
    auto options = over_socket(c);
    options.timeout = std::chrono::milliseconds(150);
    PluginShell s(options);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rejection_text(s.call("get_version")),
              "error sending request for url (http://localhost/version)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    // The delay applies to /version alone, so this shows that the client still works after a
    // time-out.
    EXPECT_TRUE(s.call("get_rules").ok);
}

// No core runs and the socket file is never created. An ordinary command reports the send text
// without its cause, while a stream command carries the system's reason in its text.
TEST(CoreGone, CommandsFailWithTheSendText) {
    core::TempDir dir;
    auto options = quick();
    options.socket_path = dir.file("gone.sock");
    PluginShell s(options);
    EXPECT_EQ(rejection_text(s.call("get_proxies")),
              "error sending request for url (http://localhost/proxies)");
    EXPECT_EQ(rejection_text(s.call("ws_traffic", {{"onMessage", "__CHANNEL__:1"}})),
              "Failed Response, Failed to connect to named pipe: " + dir.file("gone.sock") +
                  ", No such file or directory");
}

}  // namespace
}  // namespace norvane::controller
