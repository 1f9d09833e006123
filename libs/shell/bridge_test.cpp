/*
 * Drives the command bridge end to end over a headless backend, without a real page. Fixture
 * builds an App with the demo plugin and the windows main and other; its call method sends a
 * command as a window's page would and runs the loop until the reply is there. The tests of
 * Responder, of channel parsing and of the delivery texts need no App and use those parts
 * directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/shell/app.hpp"
#include "libs/shell/bridge.hpp"
#include "libs/shell/command_task.hpp"
#include "libs/shell/headless.hpp"

namespace norvane::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

AppContext test_context() {
    AppContext c;
    c.product_name = "Norvane";
    c.version = "2.5.10";
    c.identifier = "com.norvane.pallow";
    // Grants only the window main, so the same key called from other is refused. The commands
    // nope, unknown and any are granted but not implemented, which lets a test tell a missing
    // command from a forbidden one.
    c.capabilities = {{"main",
                       {"main"},
                       {"plugin:app|app_info", "plugin:app|nope", "plugin:demo|echo", "plugin:demo|unknown",
                        "plugin:demo|later", "plugin:demo|throws", "plugin:ghost|any"}}};
    return c;
}

// A plugin with one synchronous, one task and one failing command.
Plugin demo_plugin() {
    Plugin p;
    p.name = "demo";
    p.invoke = [](CommandRequest& request) {
        if (request.command() == "echo") {
            request.responder().resolve(request.args());
            return true;
        }
        if (request.command() == "later") {
            spawn_command(std::move(request), [](CommandRequest& r) -> runtime::Task<CommandReply> {
                co_return reply_value(json{{"later", r.args().value("n", 0) + 1}});
            });
            return true;
        }
        // Thrown straight from the handler and not inside a task, so the code that called the
        // plugin has to turn it into a rejection.
        if (request.command() == "throws") throw std::runtime_error("boom");
        // False means the plugin does not know the command, and the call ends as not found.
        return false;
    };
    return p;
}

struct Fixture {
    HeadlessBackend* backend = nullptr;
    std::shared_ptr<App> app;

    explicit Fixture(CommandHandler handler = {}) {
        auto owned = std::make_unique<HeadlessBackend>();
        // Taken before owned is moved into build, because the tests reach windows, events and
        // messages through the backend.
        backend = owned.get();
        auto built = Builder()
                         .plugin(demo_plugin())
                         .command_handler(std::move(handler))
                         .build(std::move(owned), test_context());
        EXPECT_TRUE(built) << built.error().render();
        app = *built;
        WindowSettings main;
        main.label = "main";
        EXPECT_TRUE(app->create_window(main));
        WindowSettings other;
        other.label = "other";
        EXPECT_TRUE(app->create_window(other));
    }

    HeadlessReply call(std::string_view window, std::string_view key, const json& args = json::object()) {
        auto reply = backend->invoke(window, key, args);
        // The zero wait only polls. A blocking wait would stop this thread, which also has to run
        // the loop that brings the reply.
        EXPECT_TRUE(backend->run_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, 5s));
        return reply.get();
    }
};

TEST(CommandBridge, RoutesCallsByNameAndGrant) {
    Fixture f([](CommandRequest& request) {
        if (request.key() != "app_command") return false;
        request.responder().resolve(json{{"window", request.window_label()}});
        return true;
    });
    struct Case {
        std::string window, key;
        json args;
        bool ok;
        json answer;
    };
    // The grant is checked before the command is looked up: not_granted is unknown to the plugin
    // too, yet its answer speaks of the ACL. Commands without the plugin prefix need no grant, as
    // app_command from other shows.
    const Case cases[] = {
        {"main", "plugin:app|app_info", json::object(), true, {{"name", "Norvane"}, {"version", "2.5.10"}}},
        {"other", "plugin:app|app_info", json::object(), false,
         "Command plugin:app|app_info not allowed by ACL"},
        {"main", "plugin:app|nope", json::object(), false, "Command plugin:app|nope not found"},
        {"main", "plugin:demo|echo", {{"x", 1}}, true, {{"x", 1}}},
        {"main", "plugin:demo|unknown", json::object(), false, "Command plugin:demo|unknown not found"},
        {"main", "plugin:demo|not_granted", json::object(), false,
         "Command plugin:demo|not_granted not allowed by ACL"},
        {"main", "plugin:ghost|any", json::object(), false, "Command plugin:ghost|any not found"},
        {"main", "plugin:demo|throws", json::object(), false, "command plugin:demo|throws failed: boom"},
        {"other", "app_command", json::object(), true, {{"window", "other"}}},
        {"main", "App_command", json::object(), false, "Command App_command not found"},
    };
    for (const Case& c : cases) {
        HeadlessReply reply = f.call(c.window, c.key, c.args);
        EXPECT_EQ(reply.reply.ok, c.ok) << c.key << " from " << c.window;
        EXPECT_EQ(json::parse(reply.reply.json), c.answer) << c.key << " from " << c.window;
        EXPECT_TRUE(reply.on_main_thread) << c.key;
    }
}

TEST(CommandBridge, RejectsMalformedMessages) {
    Fixture f;
    // In order: no JSON at all, JSON that is not an object, a missing cmd, and a cmd that is not a
    // string.
    for (std::string raw : {"not json", "[]", R"({"args":{}})", R"({"cmd":5})"}) {
        auto reply = f.backend->invoke_raw("main", raw);
        ASSERT_TRUE(
            f.backend->run_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, 5s));
        EXPECT_FALSE(reply.get().reply.ok) << raw;
        EXPECT_NE(reply.get().reply.json.find("invalid command message"), std::string::npos) << raw;
    }
}

TEST(CommandBridge, TaskCommandsAnswerOnTheMainThread) {
    Fixture f;
    HeadlessReply reply = f.call("main", "plugin:demo|later", {{"n", 41}});
    EXPECT_TRUE(reply.reply.ok);
    EXPECT_EQ(json::parse(reply.reply.json), json({{"later", 42}}));
    EXPECT_TRUE(reply.on_main_thread);
}

TEST(CommandBridge, AnUnansweredCallIsRejectedWhenDropped) {
    Fixture f([](CommandRequest& request) {
        // Takes the call and forgets it.
        CommandRequest taken = std::move(request);
        // Leaving the handler destroys taken and with it the last Responder, whose State then
        // sends the rejection. True marks the call as handled, so the answer is not the one for an
        // unknown command.
        return true;
    });
    HeadlessReply reply = f.call("main", "lost");
    EXPECT_FALSE(reply.reply.ok);
    EXPECT_EQ(json::parse(reply.reply.json), "command lost ended without an answer");
}

// Keeps replies in arrival order, without a lock because its test answers from one thread.
class RecordingSink : public ReplySink {
public:
    void deliver(CommandReply reply) override { replies.push_back(std::move(reply)); }
    std::vector<CommandReply> replies;
};

TEST(Responder, AnswersOnceAndOnlyWithJson) {
    auto sink = std::make_shared<RecordingSink>();
    {
        Responder r(sink, "cmd");
        Responder copy = r;
        EXPECT_TRUE(r.resolve_json_text("{\"a\":1}"));
        // copy shares its State with r, so this second answer returns false and does not reach the
        // sink.
        EXPECT_FALSE(copy.reject_message("late"));
        EXPECT_TRUE(copy.answered());
    }
    {
        Responder r(sink, "cmd");
        // True means that the call is now answered, though the invalid text turned the answer into
        // a rejection.
        EXPECT_TRUE(r.resolve_json_text("{not json"));
    }
    // Exactly two also shows that destroying answered Responders sends nothing further.
    ASSERT_EQ(sink->replies.size(), 2u);
    EXPECT_TRUE(sink->replies[0].ok);
    EXPECT_EQ(sink->replies[0].json, "{\"a\":1}");
    EXPECT_FALSE(sink->replies[1].ok);
    EXPECT_EQ(json::parse(sink->replies[1].json), "command cmd answered with text that is not JSON");
}

TEST(Channel, ReadsTheChannelArgument) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> id;
    };
    // 4294967295 is the largest 32-bit id, and the next number overflows. The case with a space
    // fails because from_chars skips no white space.
    const Case cases[] = {
        {"__CHANNEL__:7", 7},
        {"__CHANNEL__:+7", 7},
        {"__CHANNEL__:4294967295", 4294967295u},
        {"__CHANNEL__:", {}},
        {"__CHANNEL__:-1", {}},
        {"__CHANNEL__:++1", {}},
        {"__CHANNEL__:1x", {}},
        {"__CHANNEL__:4294967296", {}},
        {"__CHANNEL__: 1", {}},
        {"channel:1", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // An empty App reference is enough here, since parse only stores it and send is what needs
        // it.
        auto channel = Channel::parse(c.text, "main", {});
        if (c.id) {
            ASSERT_TRUE(channel) << c.text;
            EXPECT_EQ(channel->id(), *c.id);
        } else {
            ASSERT_FALSE(channel) << c.text;
            EXPECT_EQ(channel.error().render(), "invalid channel value `" + c.text +
                                                    "`, expected a string in the `__CHANNEL__:ID` format");
        }
    }
}

TEST(Channel, MessagesReachTheCallingWindowInOrder) {
    Fixture f([](CommandRequest& request) {
        auto channel = request.channel(request.args().at("onEvent").get<std::string>());
        if (!channel) {
            request.responder().reject_message(channel.error().render());
            return true;
        }
        spawn_command(std::move(request),
                      [channel = *channel](CommandRequest&) -> runtime::Task<CommandReply> {
                          for (int i = 0; i < 3; ++i) (void)channel.send(json{{"step", i}});
                          co_return reply_value(true);
                      });
        return true;
    });
    HeadlessReply reply = f.call("other", "stream", {{"onEvent", "__CHANNEL__:12"}});
    EXPECT_TRUE(reply.reply.ok);
    auto messages = f.backend->window("other")->channel_messages();
    // call returns once the reply is there, so the three messages have to arrive before it.
    ASSERT_EQ(messages.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].channel, 12u);
        EXPECT_EQ(json::parse(messages[i].message_json), json({{"step", i}}));
    }
    // Each page numbers its own channels, so id 12 alone would not say which window is meant.
    EXPECT_TRUE(f.backend->window("main")->channel_messages().empty());

    // The window is gone: the stream learns it.
    auto channel = Channel::parse("__CHANNEL__:12", "other", f.app);
    // The App is still alive, so send gets past its lock and fails at the window lookup.
    ASSERT_TRUE(f.app->get_window("other")->destroy());
    auto sent = channel->send(json(1));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().render(), "window `other` of channel 12 is gone");
}

TEST(Events, OnlyWellFormedEventsReachThePage) {
    Fixture f;
    auto window = f.app->get_window("main");
    EXPECT_TRUE(window->emit("pallow://refresh-profiles", nullptr));
    EXPECT_TRUE(window->emit("profile-changed", "uid_1"));
    // These fail for being empty or for a space, quote, semicolon or dot, while the accepted names
    // above show that colon, slash and hyphen may appear.
    for (std::string bad : {"", "has space", "quote\"", "semi;colon", "pallow://a.b"}) {
        auto sent = window->emit(bad, nullptr);
        EXPECT_FALSE(sent) << bad;
    }
    EXPECT_FALSE(window->emit_json_text("profile-changed", "{broken"));
    auto events = f.backend->window("main")->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "pallow://refresh-profiles");
    EXPECT_EQ(events[0].payload_json, "null");
    EXPECT_EQ(events[1].payload_json, "\"uid_1\"");
}

// The payload is JSON already and is encoded once more, so each quote gains a backslash and each
// existing backslash is doubled.
TEST(Events, DeliveryScriptsCarryTextAsDataOnly) {
    // Whatever the payload holds, it reaches the page inside string literals.
    EXPECT_EQ(
        event_delivery_script("x", R"("\"); alert(1); (\"")"),
        R"js(window.__NORVANE_IPC__ && window.__NORVANE_IPC__.deliverEvent("x", "\"\\\"); alert(1); (\\\"\"");)js");
    // Slashes are not escaped, so the closing script tag passes through unchanged; only the quotes
    // around it gain backslashes.
    EXPECT_EQ(
        channel_delivery_script(3, "[1,\"</script>\"]"),
        R"js(window.__NORVANE_IPC__ && window.__NORVANE_IPC__.deliverChannel(3, "[1,\"</script>\"]");)js");
    // Here the JSON goes in as it is, with no second encoding, because the whole envelope is
    // parsed in one step.
    EXPECT_EQ(reply_envelope({true, "[1]"}), R"({"ok":true,"value":[1]})");
    EXPECT_EQ(reply_envelope({false, "\"no\""}), R"({"ok":false,"error":"no"})");
}

}  // namespace
}  // namespace norvane::shell
