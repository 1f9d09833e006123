// The plugin's command frame through the headless shell: names, argument
// decoding, the three commands that run in place, replies and channels.

#include "libs/controller/plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/controller/testing/shell.hpp"
#include "libs/controller/testing/support.hpp"
#include "libs/controller/ws_registry.hpp"

namespace norvane::controller {
namespace {

using namespace testing;
using json = nlohmann::json;
using ::testing::StartsWith;

using Shell = PluginShell;

// Checks that the call failed and returns the text of the rejection. It uses EXPECT because the
// ASSERT macros cannot be used in a function that returns a value.
std::string rejected(const shell::CommandReply& r) {
    EXPECT_FALSE(r.ok) << r.json;
    return rejection_text(r);
}

TEST(Dispatcher, KnowsExactlyItsOwnNames) {
    FakeController fake;
    auto options = quick_options();
    options.socket_path = fake.socket_path();
    // The two misspelt names are granted to the window, so they pass the access check and reach
    // the plugin's own lookup, which answers `not found`. `get_everything` is not granted and
    // stops earlier, with the access error.
    Shell s(options, {"plugin:mihomo|Restart", "plugin:mihomo|get-proxies"});
    EXPECT_EQ(plugin_command_names().size(), 39u);
    EXPECT_EQ(rejected(s.call("Restart")), "Command plugin:mihomo|Restart not found");
    EXPECT_EQ(rejected(s.call("get-proxies")), "Command plugin:mihomo|get-proxies not found");
    EXPECT_EQ(rejected(s.call("get_everything")), "Command plugin:mihomo|get_everything not allowed by ACL");
    // No refused name may cause a request to the controller.
    EXPECT_TRUE(fake.requests().empty());
    auto ids = plugin_permission_identifiers();
    // Two identifiers, allow and deny, for each of the 39 names.
    EXPECT_EQ(ids.size(), 78u);
    EXPECT_THAT(ids, ::testing::Contains("allow-get-proxies"));
    EXPECT_THAT(ids, ::testing::Contains("deny-clear-all-ws-connections"));
}

TEST(Dispatcher, DecodesArgumentsInOrderAndStopsAtTheFirstFailure) {
    FakeController fake;
    // Replies 204 without a body to whatever is not scripted below; the patch near the end of this
    // test relies on it.
    fake.otherwise({204, ""});
    fake.on("GET", "/proxies/p/delay", {200, R"({"delay":1})"});
    fake.on("GET", "/version", {200, R"({"meta":true,"version":"v"})"});
    auto options = quick_options();
    options.socket_path = fake.socket_path();
    Shell s(options);
    // An empty `text` marks a case where only the start of the message is compared, because the
    // rest comes from the parser of stream identifiers.
    struct Case {
        std::string command;
        json args;
        std::string text;
    };
    // The full texts are pinned since the front-end receives them as they stand. Keys match
    // exactly, so `group_name` does not count as `groupName`, and an array payload counts as
    // having no members. The `delay_group` row has a bad time-out as well, yet must be told about
    // the missing group first. 4294967296 is one more than a 32-bit unsigned integer can hold.
    const Case cases[] = {
        {"get_group_by_name", json::object(),
         "invalid args `groupName` for command `get_group_by_name`: command get_group_by_name missing "
         "required key "
         "groupName"},
        {"get_group_by_name",
         {{"group_name", "x"}},
         "invalid args `groupName` for command `get_group_by_name`: command get_group_by_name missing "
         "required key "
         "groupName"},
        {"get_group_by_name",
         {{"groupName", nullptr}},
         "invalid args `groupName` for command `get_group_by_name`: invalid type: null, expected a string"},
        {"close_connection", json::array({"id"}),
         "invalid args `connectionId` for command `close_connection`: command close_connection missing "
         "required key "
         "connectionId"},
        {"delay_group",
         {{"timeout", "x"}},
         "invalid args `groupName` for command `delay_group`: command delay_group missing required key "
         "groupName"},
        {"delay_proxy_by_name",
         {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", 4294967296ull}},
         "invalid args `timeout` for command `delay_proxy_by_name`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"delay_proxy_by_name",
         {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", -1}},
         "invalid args `timeout` for command `delay_proxy_by_name`: invalid value: integer `-1`, expected "
         "u32"},
        {"delay_proxy_by_name",
         {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", 2.5}},
         "invalid args `timeout` for command `delay_proxy_by_name`: invalid type: floating point `2.5`, "
         "expected u32"},
        {"reload_config",
         {{"force", "true"}, {"configPath", "/x"}},
         "invalid args `force` for command `reload_config`: invalid type: string \"true\", expected a "
         "boolean"},
        {"patch_base_config", json::object(),
         "invalid args `data` for command `patch_base_config`: command patch_base_config missing required "
         "key data"},
        {"ws_traffic",
         {{"onMessage", "abc"}},
         "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
        {"ws_traffic",
         {{"onMessage", 5}},
         "invalid args `onMessage` for command `ws_traffic`: invalid type: integer `5`, expected a string"},
        {"ws_logs",
         {{"level", "Warning"}, {"onMessage", "__CHANNEL__:1"}},
         "invalid args `level` for command `ws_logs`: unknown variant `Warning`, expected one of `DEBUG`, "
         "`INFO`, "
         "`WARNING`, `ERROR`, `SILENT`, `debug`, `info`, `warning`, `error`, `silent`"},
        {"ws_disconnect", {{"id", "zzz"}}, ""},
        {"ws_disconnect",
         {{"id", "6f1c2a3b-0000-4000-8000-000000000001"}, {"forceTimeout", -1}},
         "invalid args `forceTimeout` for command `ws_disconnect`: invalid value: integer `-1`, expected "
         "u64"},
        {"ws_disconnect",
         {{"id", "6f1c2a3b-0000-4000-8000-000000000001"}, {"forceTimeout", "500"}},
         "invalid args `forceTimeout` for command `ws_disconnect`: invalid type: string \"500\", expected "
         "u64"},
        {"upgrade_core",
         {{"channel", "Release"}, {"force", true}},
         "invalid args `channel` for command `upgrade_core`: unknown variant `Release`, expected one of "
         "`release`, "
         "`alpha`, `auto`"},
        {"upgrade_core",
         {{"channel", "alpha"}, {"force", "true"}},
         "invalid args `force` for command `upgrade_core`: invalid type: string \"true\", expected a "
         "boolean"},
    };
    for (const auto& c : cases) {
        auto text = rejected(s.call(c.command, c.args));
        if (c.text.empty()) {
            EXPECT_THAT(text, StartsWith("invalid args `id` for command `" + c.command + "`: ")) << c.command;
        } else {
            EXPECT_EQ(text, c.text) << c.command;
        }
    }
    // Arguments are decoded before anything is sent, so after all the failing cases the controller
    // must have seen no request.
    EXPECT_TRUE(fake.requests().empty());

    // Accepted at the edges of their ranges, and extra members are ignored.
    auto ok = s.call("delay_proxy_by_name",
                     {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", 4294967295ull}, {"other", 1}});
    EXPECT_TRUE(ok.ok) << ok.json;
    // A payload that is no object counts as one without members.
    EXPECT_TRUE(s.call("get_version", json::array()).ok);
    // An explicit null counts as a present value, unlike the missing key in the cases above.
    auto patched = s.call("patch_base_config", {{"data", nullptr}});
    EXPECT_TRUE(patched.ok);
    // The controller replied 204 with no body, which has to reach the front-end as valid JSON.
    EXPECT_EQ(patched.json, "null");
    // The null must also have been sent on as the request body, not dropped.
    EXPECT_EQ(fake.requests().back().body, "null");
}

// Starts with host and port set, so that the test can tell a changed, a kept and a cleared value
// apart.
TEST(Dispatcher, EndpointCommandsRunInPlace) {
    auto options = quick_options();
    options.protocol = ControllerProtocol::Tcp;
    options.external_host = "127.0.0.1";
    options.external_port = 9090;
    Shell s(options);
    // Fetches the current snapshot on each use. Snapshots do not change, so one held from before a
    // command would go on showing the old values.
    auto config = [&] { return s.state()->current_controller_config(); };

    auto r = s.call("update_controller", {{"host", "localhost"}, {"port", 9091}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, "null");
    EXPECT_EQ(config()->external_host, "localhost");
    EXPECT_EQ(config()->external_port, 9091);

    // `key` is the argument that the rejection has to name.
    struct Bad {
        json args;
        std::string key;
    };
    // The first four rows pair a good new host with a bad port, which would expose a host stored
    // too early. The fifth has both wrong and must name the host, as it is decoded first. The last
    // shows that an empty host is refused although a missing one is accepted.
    const Bad bad[] = {
        {{{"host", "h2"}, {"port", 65536}}, "port"},
        {{{"host", "h2"}, {"port", -1}}, "port"},
        {{{"host", "h2"}, {"port", 90.5}}, "port"},
        {{{"host", "h2"}, {"port", "9090"}}, "port"},
        {{{"host", 5}, {"port", "x"}}, "host"},
        {{{"host", "evil/path?"}, {"port", 1}}, "host"},
        {{{"host", ""}}, "host"},
    };
    for (const auto& b : bad) {
        auto text = rejected(s.call("update_controller", b.args));
        EXPECT_THAT(text, StartsWith("invalid args `" + b.key + "` for command `update_controller`: "))
            << b.args;
        // The endpoint from the successful call above has to survive each rejected one unchanged.
        EXPECT_EQ(config()->external_host, "localhost");
        EXPECT_EQ(config()->external_port, 9091);
    }

    // Missing arguments clear the endpoint; they do not mean `leave as it is`.
    EXPECT_TRUE(s.call("update_controller", json::object()).ok);
    EXPECT_FALSE(config()->external_host);
    EXPECT_FALSE(config()->external_port);

    // An empty secret and no secret are different states: the first is kept as an empty string,
    // null removes it.
    EXPECT_TRUE(s.call("update_secret", {{"secret", ""}}).ok);
    EXPECT_EQ(config()->secret, "");
    EXPECT_TRUE(s.call("update_secret", {{"secret", nullptr}}).ok);
    EXPECT_FALSE(config()->secret);
    EXPECT_TRUE(s.call("clear_all_ws_connections").ok);
}

TEST(Dispatcher, WithoutItsStateEveryCommandSaysSo) {
    // Without options the plugin sets up no state, yet its commands can still be called.
    Shell s(std::nullopt);
    // Two of these run as tasks and two in place, so both paths have to give the same text. One
    // set of arguments serves all four, because the missing state is reported before arguments are
    // read.
    for (std::string command : {"get_version", "update_secret", "ws_traffic", "clear_all_ws_connections"}) {
        EXPECT_EQ(rejected(s.call(command, {{"onMessage", "__CHANNEL__:1"}})),
                  "state not managed for field `state` on command `" + command +
                      "`. You must call `.manage()` before using this command");
    }
}

TEST(Dispatcher, AStreamAnswersWithItsIdAndFeedsTheChannel) {
    FakeController fake;
    // Sends one message and then keeps the connection open, so the reader is still running when
    // the test disconnects it.
    fake.websocket({{WsStep::Text, "{\"up\":5,\"down\":6}\n"}, {WsStep::Hold}});
    auto options = quick_options();
    options.socket_path = fake.socket_path();
    Shell s(options);
    // The channel number may carry a plus sign: `+7` has to arrive as channel 7.
    auto r = s.call("ws_traffic", {{"onMessage", "__CHANNEL__:+7"}});
    ASSERT_TRUE(r.ok) << r.json;
    // The 36 characters of the identifier and the two JSON quotes make 38.
    ASSERT_EQ(r.json.size(), 38u);
    auto id = json::parse(r.json).get<std::string>();
    // Position 14 holds the version digit of a UUID, here 4 for a random one; position 19 holds
    // the variant, which is 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    auto window = s.backend->window("main");
    // The command replies with the identifier without waiting for a first message, so the message
    // has to be polled for.
    ASSERT_TRUE(eventually([&] { return !window->channel_messages().empty(); }));
    EXPECT_EQ(window->channel_messages()[0].channel, 7u);
    // The text is passed on exactly as received, with its final line break.
    EXPECT_EQ(window->channel_messages()[0].message_json, "{\"up\":5,\"down\":6}\n");

    // A second stream from the same command gets its own identifier, and shows below that a
    // disconnect ends only the stream it names.
    auto second = s.call("ws_traffic", {{"onMessage", "__CHANNEL__:8"}});
    ASSERT_TRUE(second.ok);
    EXPECT_NE(second.json, r.json);
    auto done = s.call("ws_disconnect", {{"id", id}, {"forceTimeout", 0}});
    EXPECT_TRUE(done.ok) << done.json;
    EXPECT_EQ(done.json, "null");
    auto registry = s.state()->registry();
    // The reader may stop a little after the disconnect has been answered, hence the wait. Of the
    // two readers one must remain, and the next check makes sure that it is the second.
    ASSERT_TRUE(eventually([&] { return registry->running_readers() == 1; }));
    EXPECT_TRUE(registry->contains(*StreamId::parse(json::parse(second.json).get<std::string>())));

    // The identifier is gone after the first disconnect, so a repeated one is rejected instead of
    // being accepted silently.
    EXPECT_EQ(rejected(s.call("ws_disconnect", {{"id", id}})),
              "Connection not found for the given id: " + id);
    EXPECT_TRUE(s.call("clear_all_ws_connections").ok);
    // Clearing ends the remaining reader as well, again some time after the reply.
    ASSERT_TRUE(eventually([&] { return registry->running_readers() == 0; }));
}

TEST(Dispatcher, ALaterCallCanBeAnsweredFirst) {
    FakeController fake;
    ScriptedReply slow_reply{200, R"({"meta":true,"version":"slow"})"};
    slow_reply.held = true;  // answered only once the later call has its answer
    fake.on("GET", "/version", slow_reply);
    fake.on("GET", "/rules", {200, R"({"rules":[]})"});
    auto options = quick_options();
    options.socket_path = fake.socket_path();
    Shell s(options);
    // Waiting for zero seconds asks whether the reply is there without blocking.
    auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Calls the backend directly to get a future, because both calls have to be pending at once;
    // `s.call` hands back a finished reply.
    auto slow = s.backend->invoke("main", "plugin:mihomo|get_version", json::object());
    auto fast = s.backend->invoke("main", "plugin:mihomo|get_rules", json::object());
    // The backend has to be run for replies to be delivered. The 30 seconds only bound a failing
    // test.
    ASSERT_TRUE(s.backend->run_until([&] { return ready(fast); }, std::chrono::seconds(30)));
    // The earlier call must still be open here, otherwise the test would prove nothing about the
    // order.
    EXPECT_FALSE(ready(slow));
    // Despite its name, this also lets the held HTTP reply go.
    fake.release_ws();
    ASSERT_TRUE(s.backend->run_until([&] { return ready(slow); }, std::chrono::seconds(30)));
    // Each reply must reach its own call, even though they finished in reverse order.
    EXPECT_EQ(fast.get().reply.json, R"({"rules":[]})");
    EXPECT_NE(slow.get().reply.json.find("slow"), std::string::npos);
}

}  // namespace
}  // namespace norvane::controller
