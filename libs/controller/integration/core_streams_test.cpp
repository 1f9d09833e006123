// The live streams against the stand-in core: what reaches the page's
// channels, the core going away mid-stream, and many streams opened and
// closed at once with nothing left behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <map>

#include "libs/controller/testing/shell.hpp"
#include "libs/controller/ws_registry.hpp"
#include "tests/support/stub-core/testing/harness.hpp"

namespace norvane::controller {
namespace {

using json = nlohmann::json;
using testing::eventually;
using testing::PluginShell;
using testing::rejection_text;
using ::testing::StartsWith;
namespace core = stub_core::testing;

// The secret holds a space and a slash so that it must be percent-encoded in a stream's URL. Over
// the socket no secret is set at all.
ControllerPluginOptions plugin_options(const core::CoreUnderTest& c, bool tcp,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    ControllerPluginOptions options;
    options.timeout = timeout;
    if (tcp) {
        auto address = *parse_host_port(c.tcp());
        options.protocol = ControllerProtocol::Tcp;
        options.external_host = address.first;
        options.external_port = address.second;
        options.secret = "s3 cret/";
    } else {
        options.socket_path = c.socket();
    }
    return options;
}

// Port 0 lets the system choose a free port, which is then read from c.tcp(); no test here
// restarts the core, so it need not stay fixed. The behaviour is an inline YAML map placed after
// the key.
std::string core_config(std::string behaviour) {
    return core::sample_config(
        "external-controller: 127.0.0.1:0\nsecret: \"s3 cret/\"\nstub-core: " + behaviour + "\n");
}

// Keeps the order of arrival within a channel. A channel without messages has no entry, so the
// map's size counts the channels that received something.
std::map<std::uint32_t, std::vector<std::string>> by_channel(const PluginShell& s) {
    std::map<std::uint32_t, std::vector<std::string>> out;
    for (const auto& m : s.window()->channel_messages()) out[m.channel].push_back(m.message_json);
    return out;
}

// A stream leaves traces in three places: the registry's ids, its running readers and the
// process-wide cancel table. That table is asked by this registry's identity, so other shells'
// entries do not count. Streams end in the background, so most tests poll this with eventually().
bool settled(const PluginShell& s) {
    auto registry = s.state()->registry();
    return registry->list_identifiers().empty() && registry->running_readers() == 0 &&
           WsCancelTable::global().size_for(registry->identity()) == 0;
}

// Opens a stream that must succeed and returns its id, or an empty string after reporting the
// failure. The channel travels as text, "__CHANNEL__:3" for channel 3, which is how the page's
// channel argument reaches the command.
std::string open(PluginShell& s, std::string_view command, std::uint32_t channel,
                 json extra = json::object()) {
    extra["onMessage"] = "__CHANNEL__:" + std::to_string(channel);
    auto r = s.call(command, extra);
    EXPECT_TRUE(r.ok) << command << ": " << r.json;
    return r.ok ? json::parse(r.json).get<std::string>() : std::string();
}

class CoreStreams : public ::testing::TestWithParam<bool> {};

TEST_P(CoreStreams, EachStreamFeedsItsChannel) {
    core::CoreUnderTest c(core_config("{tick-ms: 20}"));
    ASSERT_TRUE(c.ready());
    PluginShell s(plugin_options(c, GetParam()));
    open(s, "ws_traffic", 1);
    open(s, "ws_memory", 2);
    open(s, "ws_connections", 3);
    open(s, "ws_connections_count", 4);
    open(s, "ws_logs", 5, {{"level", "DEBUG"}});
    // Two messages from a channel show that its stream keeps running past the first one. Indexing
    // the map adds an empty list for a silent channel, so the sizes can be read before anything
    // has arrived.
    ASSERT_TRUE(eventually([&] {
        auto got = by_channel(s);
        return got[1].size() >= 2 && got[2].size() >= 2 && got[3].size() >= 2 && got[4].size() >= 2;
    }));
    // A request makes the core log something.
    EXPECT_TRUE(s.call("get_version").ok);
    auto got = by_channel(s);
    auto traffic = json::parse(got[1][0]);
    EXPECT_TRUE(traffic.contains("up") && traffic.contains("down")) << got[1][0];
    EXPECT_TRUE(json::parse(got[2][0]).contains("inuse")) << got[2][0];
    EXPECT_TRUE(json::parse(got[3][0]).contains("connections")) << got[3][0];
    EXPECT_EQ(got[4][0], R"({"count":0})");

    std::map<std::string, std::string> targets;
    // Maps each path to the query of its latest request; a request without one counts as an empty
    // query.
    for (const auto& r : c.events("request")) targets[r["path"]] = r.value("query", "");
    // Over TCP the secret "s3 cret/" goes out as the token "s3%20cret%2F", ahead of the command's
    // own parameters; over the socket no token is sent. The level given as "DEBUG" arrives in
    // lower case.
    EXPECT_EQ(targets["/logs"], GetParam() ? "token=s3%20cret%2F&level=debug" : "level=debug");
    EXPECT_EQ(targets["/traffic"], GetParam() ? "token=s3%20cret%2F" : "");

    EXPECT_TRUE(s.call("clear_all_ws_connections").ok);
    ASSERT_TRUE(eventually([&] { return settled(s); }));
    // Nothing arrives once the streams are gone.
    auto before = s.window()->channel_messages().size();
    // 80 ms spans four of the core's 20 ms ticks, so a stream still alive would add messages.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(s.window()->channel_messages().size(), before);
}

// SIGKILL gives the core no chance to send a close frame, so the readers see the connection break
// off.
TEST_P(CoreStreams, TheCoreVanishingEndsEveryStreamWithOneErrorMessage) {
    core::CoreUnderTest c(core_config("{tick-ms: 20}"));
    ASSERT_TRUE(c.ready());
    PluginShell s(plugin_options(c, GetParam()));
    for (std::uint32_t ch = 1; ch <= 3; ++ch) open(s, ch == 3 ? "ws_connections_count" : "ws_traffic", ch);
    // Waits until all three channels have data, so that the kill hits streams in full flow rather
    // than during opening.
    ASSERT_TRUE(eventually([&] { return by_channel(s).size() == 3; }));
    c.child().signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return settled(s); }));
    for (const auto& [channel, messages] : by_channel(s)) {
        ASSERT_FALSE(messages.empty());
        auto last = json::parse(messages.back());
        // Data arrives as JSON objects and an error as a plain JSON string, so the type tells them
        // apart. The error must be the last message and, by the count below, the sole one.
        ASSERT_TRUE(last.is_string()) << channel << ": " << messages.back();
        EXPECT_THAT(last.get<std::string>(), StartsWith("Websocket error: ")) << channel;
        int errors = 0;
        for (const auto& m : messages) errors += json::parse(m).is_string();
        EXPECT_EQ(errors, 1) << channel;
    }
}

// Forty streams are opened before any reply is awaited: 14 of logs, 13 of traffic and 13 of
// connection counts, on channels 1 to 40.
TEST_P(CoreStreams, ManyStreamsOpenedAndClosedAtOnceLeaveNothingBehind) {
    core::CoreUnderTest c(core_config("{tick-ms: 20}"));
    ASSERT_TRUE(c.ready());
    PluginShell s(plugin_options(c, GetParam()));
    constexpr int kStreams = 40;
    std::vector<std::shared_future<shell::HeadlessReply>> opening;
    for (int i = 0; i < kStreams; ++i) {
        json args{{"onMessage", "__CHANNEL__:" + std::to_string(i + 1)}};
        if (i % 3 == 0) args["level"] = "info";
        opening.push_back(
            s.start(i % 3 == 0 ? "ws_logs" : (i % 3 == 1 ? "ws_traffic" : "ws_connections_count"), args));
    }
    // A wait of zero only polls. The backend is driven until all futures are ready, so the get()
    // calls afterwards do not block.
    auto all_ready = [](auto& futures) {
        for (auto& f : futures)
            if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        return true;
    };
    ASSERT_TRUE(s.backend->run_until([&] { return all_ready(opening); }, std::chrono::seconds(10)));
    std::vector<std::string> ids;
    for (auto& f : opening) {
        auto reply = f.get().reply;
        ASSERT_TRUE(reply.ok) << reply.json;
        ids.push_back(json::parse(reply.json).get<std::string>());
    }
    // A set drops duplicates, so equal sizes mean that no two streams share an id.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    // Each opened stream must have its own running reader, all forty at the same time.
    EXPECT_EQ(s.state()->registry()->running_readers(), kStreams);

    // Half are closed one by one (the core never answers a close, so they
    // are forced), the rest all at once, every call in flight together.
    std::vector<std::shared_future<shell::HeadlessReply>> closing;
    for (int i = 0; i < kStreams / 2; ++i)
        closing.push_back(s.start("ws_disconnect", {{"id", ids[i]}, {"forceTimeout", 0}}));
    // Started without waiting for the twenty disconnects, so it may remove a stream that one of
    // them is about to look up.
    closing.push_back(s.start("clear_all_ws_connections"));
    ASSERT_TRUE(s.backend->run_until([&] { return all_ready(closing); }, std::chrono::seconds(10)));
    for (auto& f : closing) {
        auto reply = f.get().reply;
        // A stream cleared just before its own disconnect is no longer found.
        if (!reply.ok)
            EXPECT_THAT(rejection_text(reply), StartsWith("Connection not found for the given id: "));
    }
    ASSERT_TRUE(eventually([&] { return settled(s); }));
}

// Here the core is set to answer control frames, unlike in the other tests, so a disconnect can
// end by the closing handshake.
TEST_P(CoreStreams, DisconnectEndsTheStreamWhenTheCoreAnswersTheClose) {
    core::CoreUnderTest c(core_config("{tick-ms: 20, ws-answer-control: true}"));
    ASSERT_TRUE(c.ready());
    PluginShell s(plugin_options(c, GetParam(), std::chrono::milliseconds(30000)));
    auto id = open(s, "ws_traffic", 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.call("ws_disconnect", {{"id", id}}).json, "null");
    // Polls for longer than the plugin's 30 s, so a stream ended by the time-out still settles and
    // is then caught by the 15 s check.
    ASSERT_TRUE(eventually([&] { return settled(s); }, std::chrono::milliseconds(40000)));
    // Ended by the core's answer, not by the time-out 30 s on (room for a
    // loaded machine to run the core).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15000));
    auto got = by_channel(s);
    // A close that was asked for must not put an error text on the page's channel.
    for (const auto& m : got[1]) EXPECT_FALSE(json::parse(m).is_string()) << m;
}

// Without an answer to its close, the stream lasts until the plugin's 300 ms have passed.
TEST_P(CoreStreams, AgainstTheRealCoresSilenceTheStreamEndsAfterTheTimeOut) {
    core::CoreUnderTest c(core_config("{tick-ms: 20}"));
    ASSERT_TRUE(c.ready());
    PluginShell s(plugin_options(c, GetParam(), std::chrono::milliseconds(300)));
    auto id = open(s, "ws_traffic", 1);
    EXPECT_EQ(s.call("ws_disconnect", {{"id", id}}).json, "null");
    // The disconnect command resolves before the stream is gone: the id is still registered at
    // this point and vanishes later.
    EXPECT_TRUE(s.state()->registry()->contains(*StreamId::parse(id)));
    ASSERT_TRUE(eventually([&] { return settled(s); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, CoreStreams, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("Tcp") : std::string("UnixSocket");
});

// Calls the command directly, since open() expects success.
TEST(CoreStreamsOverTcp, AWrongSecretIsRefusedAtTheHandshake) {
    core::CoreUnderTest c(core_config("{tick-ms: 20}"));
    ASSERT_TRUE(c.ready());
    auto options = plugin_options(c, true);
    options.secret = "wrong";
    PluginShell s(options);
    auto text = rejection_text(s.call("ws_traffic", {{"onMessage", "__CHANNEL__:1"}}));
    EXPECT_THAT(text, StartsWith("Websocket error: "));
    // Over TCP the secret is part of the stream's URL, so an error text quoting that URL would
    // show it to the page.
    EXPECT_EQ(text.find("wrong"), std::string::npos);
    // Checked at once, without polling: a refused stream must leave nothing behind by the time the
    // command is answered.
    EXPECT_TRUE(settled(s));
}

}  // namespace
}  // namespace norvane::controller
