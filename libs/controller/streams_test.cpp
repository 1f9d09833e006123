// Streams over real websockets: opening, the close handshake, forced and
// collective ends, and the failures of opening.

#include "libs/controller/streams.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "libs/controller/testing/support.hpp"
#include "libs/controller/ws_registry.hpp"
#include "libs/logging/capture.hpp"

namespace norvane::controller {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects what streams deliver. The mutex is needed because messages arrive on other threads
// while the test polls all(). The sink keeps a pointer to this object, so an inbox must outlive
// every stream that writes to it.
struct Inbox {
    std::mutex mutex;
    std::vector<std::string> messages;

    MessageSink sink() {
        return [this](std::string_view json) -> Status {
            std::lock_guard lock(mutex);
            messages.emplace_back(json);
            return {};
        };
    }
    // Returns a copy, so the caller can inspect it without the lock while more messages arrive.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// Polls every 2 ms until the predicate holds or the limit passes. The predicate runs before the
// deadline is looked at, so it is tried at least once even with a limit of zero.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Fills a request for the window "main" in the plain form; tests that need another form or window
// change the result before opening.
StreamRequest stream_to(Inbox& inbox, std::string path = "/traffic", std::optional<QueryPairs> query = {}) {
    StreamRequest r;
    r.path = std::move(path);
    r.query = std::move(query);
    r.sink = inbox.sink();
    r.window_label = "main";
    return r;
}

// True when no stream is registered, no reader is running and no cancel entry is left. The cancel
// table is shared by the whole process, so it is counted by this registry's identity and entries
// of other registries do not disturb the result.
bool settled(const Mihomo& m) {
    return m.registry()->list_identifiers().empty() && m.registry()->running_readers() == 0 &&
           WsCancelTable::global().size_for(m.registry()->identity()) == 0;
}

std::vector<std::string> messages_of(const logging::RecordCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) out.push_back(r.message);
    return out;
}

// Checks the URL for each transport without any connection. A local socket gets the fixed host
// localhost and no token, while TCP carries the token as the first query parameter.
TEST(StreamUrl, FollowsTheTransport) {
    ControllerConfig pipe;
    pipe.protocol = ControllerProtocol::LocalSocket;
    ControllerConfig tcp;
    tcp.protocol = ControllerProtocol::Tcp;
    tcp.external_host = "127.0.0.1";
    ControllerConfig tcp_secret = tcp;
    tcp_secret.secret = "a b/_Z9";
    tcp_secret.external_port = 7890;
    struct Case {
        const ControllerConfig* config;
        std::string path;
        std::optional<QueryPairs> query;
        std::string url;
    };
    // Covers a doubled and a missing leading slash, which both end up as one, and an empty query,
    // which adds no question mark. Without a secret the TCP URL still has an empty token, and
    // without a port it uses 9090. In the secret, the space, slash and underscore are
    // percent-encoded, so "a b/_Z9" becomes "a%20b%2F%5FZ9".
    const Case cases[] = {
        {&pipe, "/logs", QueryPairs{{"level", "info"}}, "ws://localhost/logs?level=info"},
        {&pipe, "//logs", QueryPairs{{"level", "info"}, {"format", "structured"}},
         "ws://localhost/logs?level=info&format=structured"},
        {&pipe, "traffic", QueryPairs{}, "ws://localhost/traffic"},
        {&pipe, "/memory", std::nullopt, "ws://localhost/memory"},
        {&tcp, "/traffic", std::nullopt, "ws://127.0.0.1:9090/traffic?token="},
        {&tcp_secret, "/logs", QueryPairs{{"level", "warning"}},
         "ws://127.0.0.1:7890/logs?token=a%20b%2F%5FZ9&level=warning"},
    };
    for (const auto& c : cases) {
        auto url = build_controller_ws_url(*c.config, c.path, c.query);
        ASSERT_TRUE(url);
        EXPECT_EQ(*url, c.url);
    }
    // TCP has no host to fall back on, so a missing one is an error rather than a default.
    ControllerConfig no_host;
    no_host.protocol = ControllerProtocol::Tcp;
    auto missing = build_controller_ws_url(no_host, "/traffic", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Missing external_host parameter");
}

// Five frames go out and two messages come in: the ping and the binary frame are not forwarded,
// and a normal close adds no message of its own. JSON text arrives unchanged, down to its newline,
// while text that is not JSON arrives as a JSON string with quotes.
TEST(Streams, ForwardUntilTheControllerClosesThenLeaveNoTrace) {
    FakeController fake;
    fake.websocket({{WsStep::Text, "{\"up\":1,\"down\":2}\n"},
                    {WsStep::Ping},
                    {WsStep::Binary, "\x01\x02"},
                    {WsStep::Text, "plain"},
                    {WsStep::Close}});
    auto m = mihomo_for(fake);
    Inbox inbox;
    auto id = run(open_ws_stream(*m, stream_to(inbox, "/logs", QueryPairs{{"level", "debug"}})));
    ASSERT_TRUE(id) << id.error().text();
    // Waiting for the stream to end completely makes the exact list below meaningful, since
    // nothing can be added afterwards.
    ASSERT_TRUE(eventually([&] { return settled(*m); }));
    EXPECT_THAT(inbox.all(), ElementsAre("{\"up\":1,\"down\":2}\n", "\"plain\""));
    auto request = fake.requests().at(0);
    EXPECT_EQ(request.target, "/logs?level=debug");
    EXPECT_EQ(request.headers.at("host"), "localhost");
}

// The first snapshot holds two connections and is reduced to a count of 2. In the second,
// connections is an object instead of an array, so the text passes through unchanged. The dropped
// socket then produces a third message, the error as a JSON string.
TEST(Streams, CountStreamReducesEachSnapshot) {
    FakeController fake;
    fake.websocket({{WsStep::Text, R"({"downloadTotal":1,"connections":[{"id":"a"},{"id":"b"}]})"},
                    {WsStep::Text, R"({"connections":{}})"},
                    {WsStep::Drop}});
    auto m = mihomo_for(fake);
    Inbox inbox;
    auto request = stream_to(inbox, "/connections");
    request.form = ReaderForm::Count;
    ASSERT_TRUE(run(open_ws_stream(*m, std::move(request))));
    ASSERT_TRUE(eventually([&] { return settled(*m); }));
    auto got = inbox.all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], R"({"count":2})");
    EXPECT_EQ(got[1], R"({"connections":{}})");
    EXPECT_THAT(got[2], StartsWith("\"Websocket error: "));
}

// Follows an orderly close from the request to the reader's end. The fake keeps reading until the
// close frame arrives, and the websocket layer answers it, so no force is needed.
TEST(Streams, DisconnectSendsACloseAndTheStreamEndsWhenAnswered) {
    logging::RecordCapture capture;
    FakeController fake;
    fake.websocket({{WsStep::Text, "{}"}, {WsStep::ReadUntilClose}});
    auto m = mihomo_for(fake);
    Inbox inbox;
    auto id = run(open_ws_stream(*m, stream_to(inbox)));
    ASSERT_TRUE(id);
    // The first message proves that the reader is running before the close is requested.
    ASSERT_TRUE(eventually([&] { return inbox.all().size() == 1; }));
    ASSERT_TRUE(run(ws_disconnect(*m, *id, std::nullopt)));
    ASSERT_TRUE(eventually([&] { return settled(*m); }));
    // The fake counts the close frame on its own thread.
    EXPECT_TRUE(eventually([&] { return fake.close_frames_received() == 1; }));
    EXPECT_EQ(fake.close_frames_received(), 1);
    auto lines = messages_of(capture);
    EXPECT_THAT(lines, Contains("disconnecting connection: " + id->text()));
    EXPECT_THAT(lines, Contains("send close message"));
    EXPECT_THAT(lines, Contains("close ws connection: " + id->text() + " finished"));
    EXPECT_THAT(lines, Contains("connection [" + id->text() + "] closed"));

    // The registry entry went away with the stream, so the same identifier is now unknown and the
    // call fails.
    auto again = run(ws_disconnect(*m, *id, std::nullopt));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Connection not found for the given id: " + id->text());
}

// The fake holds the connection without reading, so the close is never answered and only the 200
// ms time-out can end the stream.
TEST(Streams, AControllerThatNeverAnswersTheCloseIsLeftAfterTheTimeOut) {
    FakeController fake;
    fake.websocket({{WsStep::Hold}});
    auto options = quick_options();
    options.timeout = std::chrono::milliseconds(200);
    auto m = mihomo_for(fake, options);
    Inbox inbox;
    auto id = run(open_ws_stream(*m, stream_to(inbox)));
    ASSERT_TRUE(id);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(ws_disconnect(*m, *id, std::nullopt)));
    // Without a forced wait the disconnect returns as soon as the close is started, so the stream
    // is still registered here.
    EXPECT_TRUE(m->registry()->contains(*id));
    ASSERT_TRUE(eventually([&] { return settled(*m); }));
    // The bound is set below the 200 ms time-out to leave room for timer inaccuracy; it still
    // shows that the stream did not end at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    // A close that times out after a disconnect is not reported to the page as an error message.
    EXPECT_TRUE(inbox.all().empty());
}

// A wait of 0 is still a forced disconnect, unlike no value at all: the timer expires at once, the
// unanswered stream is still registered, and its reader is cancelled.
TEST(Streams, AForcedDisconnectCancelsTheReaderAfterItsWait) {
    logging::RecordCapture capture;
    FakeController fake;
    fake.websocket({{WsStep::Hold}});
    auto m = mihomo_for(fake);
    Inbox inbox;
    auto id = run(open_ws_stream(*m, stream_to(inbox)));
    ASSERT_TRUE(id);
    ASSERT_TRUE(run(ws_disconnect(*m, *id, 0)));
    ASSERT_TRUE(eventually([&] { return settled(*m); }));
    auto lines = messages_of(capture);
    EXPECT_THAT(lines, Contains("force close after wait 0ms"));
    EXPECT_THAT(lines, Contains("ws not received close message, force close"));
    EXPECT_THAT(lines, Contains("connection [" + id->text() + "] reader cancelled"));
}

// Zero and 3000 pass unchanged, while 2^63 and the largest value are cut to the limit. Adding each
// result to the current time checks the sum that a timer would compute.
TEST(Streams, TheLongestForcedWaitSaturates) {
    // Deadlines from now must stay in the future, not wrap round to the past.
    for (std::uint64_t ms : {std::uint64_t{0}, std::uint64_t{3000}, std::numeric_limits<std::uint64_t>::max(),
                             std::uint64_t{1} << 63}) {
        auto wait = force_close_wait(ms);
        EXPECT_GE(wait.count(), 0) << ms;
        auto now = std::chrono::steady_clock::now();
        EXPECT_GE(now + wait, now) << ms;
    }
    EXPECT_EQ(force_close_wait(3000), std::chrono::seconds(3));
}

// Clearing cancels the readers directly. The fake would count a close frame if one arrived, so the
// zero below tells this path apart from a disconnect.
TEST(Streams, ClearingAllStopsEveryStreamWithoutACloseMessage) {
    logging::RecordCapture capture;
    FakeController fake;
    fake.websocket({{WsStep::ReadUntilClose}});
    auto m = mihomo_for(fake);
    Inbox inbox;
    std::vector<StreamId> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(*run(open_ws_stream(*m, stream_to(inbox))));
    EXPECT_EQ(m->registry()->list_identifiers().size(), 3u);
    clear_all_ws_connections(*m);
    ASSERT_TRUE(eventually([&] { return settled(*m); }));
    // The fake's sessions must have ended before the count is read, or a close frame still on its
    // way would be missed.
    ASSERT_TRUE(fake.wait_ws_ended(3));
    EXPECT_EQ(fake.close_frames_received(), 0);
    auto lines = messages_of(capture);
    EXPECT_THAT(lines, Contains("start to clear all websocket connections"));
    for (const auto& id : ids)
        EXPECT_THAT(lines, Contains("connection [" + id.text() + "] reader cancelled"));

    // Nothing open: still a success.
    clear_all_ws_connections(*m);
    EXPECT_THAT(messages_of(capture), Contains("manage_ids: []"));
}

// Runs clears in a tight loop on one thread while another opens 100 streams, so that clears fall
// between the steps of registration. A stream that was registered without a cancel entry would
// survive the last clear and keep the registry from settling.
TEST(Streams, StreamsOpenedWhileAClearRunsCanAlwaysBeCancelled) {
    FakeController fake;
    fake.websocket({{WsStep::ReadUntilClose}});
    auto m = mihomo_for(fake);
    Inbox inbox;
    std::atomic<bool> opening{true};
    std::thread clearer([&] {
        while (opening.load()) clear_all_ws_connections(*m);
    });
    for (int i = 0; i < 100; ++i) (void)run(open_ws_stream(*m, stream_to(inbox)));
    // The clearing thread is stopped and joined first, so the final clear runs alone, after the
    // last stream was opened.
    opening = false;
    clearer.join();
    // Whatever the interleaving, one more clear reaches every reader still running.
    clear_all_ws_connections(*m);
    ASSERT_TRUE(eventually([&] { return settled(*m); }))
        << m->registry()->list_identifiers().size() << " " << m->registry()->running_readers() << " "
        << WsCancelTable::global().size_for(m->registry()->identity());
}

// Two streams share a client and differ only in their window label; ending the page of one must
// leave the other registered and running.
TEST(Streams, AWindowsStreamsEndWithItsPage) {
    FakeController fake;
    fake.websocket({{WsStep::Hold}});
    auto m = mihomo_for(fake);
    Inbox inbox;
    auto on_main = stream_to(inbox);
    auto on_other = stream_to(inbox);
    on_other.window_label = "other";
    auto a = run(open_ws_stream(*m, std::move(on_main)));
    auto b = run(open_ws_stream(*m, std::move(on_other)));
    ASSERT_TRUE(a && b);
    cancel_window_streams(*m, "main");
    // The count falls from 2 to 1 when the cancelled reader ends; the lookups below then show
    // which of the two it was.
    ASSERT_TRUE(eventually([&] { return m->registry()->running_readers() == 1; }));
    EXPECT_FALSE(m->registry()->contains(*a));
    EXPECT_TRUE(m->registry()->contains(*b));
    // The remaining stream is ended as well, because its sink points into the local inbox.
    clear_all_ws_connections(*m);
    ASSERT_TRUE(eventually([&] { return settled(*m); }));
}

// Makes opening fail at different stages and checks each time that no registry entry, reader,
// cancel entry or message remains.
TEST(Streams, OpeningFailuresLeaveNothingBehind) {
    TempFolder folder;
    FakeController refusing;
    // A reply of its own for this path makes the fake refuse the upgrade with the 404 instead of
    // accepting the websocket.
    refusing.on("GET", "/traffic", {404, "404 page not found", "text/plain"});

    auto absent = quick_options();
    absent.socket_path = folder.path() + "/absent.sock";
    auto no_host = quick_options();
    no_host.protocol = ControllerProtocol::Tcp;
    auto no_random = quick_options();
    // The socket works in this case, so the failing random source is the only thing that can stop
    // the opening.
    no_random.socket_path = refusing.socket_path();
    no_random.random = [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); };
    auto refused = quick_options();
    refused.socket_path = refusing.socket_path();

    struct Case {
        ControllerPluginOptions options;
        std::string text;
    };
    // Compared as prefixes, because the text that follows may hold details from lower layers.
    const Case cases[] = {
        {absent, "Failed Response, Failed to connect to named pipe: " + folder.path() +
                     "/absent.sock, No such file or directory"},
        {no_host, "Missing external_host parameter"},
        {no_random, "I/O error: failed to draw a stream identifier"},
        {refused, "Websocket error: "},
    };
    for (const auto& c : cases) {
        // Each case gets a client of its own, so settled() looks at a registry that only this
        // opening could have changed.
        auto m = *Mihomo::create(c.options);
        Inbox inbox;
        auto r = run(open_ws_stream(*m, stream_to(inbox)));
        ASSERT_FALSE(r) << c.text;
        EXPECT_THAT(r.error().text(), StartsWith(c.text));
        EXPECT_TRUE(settled(*m));
        EXPECT_TRUE(inbox.all().empty());
    }
}

// A browser-style websocket URL carries the secret as a query parameter, so the test expects it in
// the request target and in no authorization header. It then looks for it in errors, log lines and
// messages, where it must not appear.
TEST(Streams, OverTcpTheSecretTravelsOnlyInTheUrl) {
    logging::RecordCapture capture;
    FakeController fake(FakeController::Transport::Tcp);
    fake.websocket({{WsStep::Text, "{}"}, {WsStep::Drop}});
    auto options = quick_options();
    options.secret = "topsecret";
    auto m = mihomo_for(fake, options);
    Inbox inbox;
    auto logs = stream_to(inbox, "/logs", QueryPairs{{"level", "info"}});
    ASSERT_TRUE(run(open_ws_stream(*m, std::move(logs))));
    ASSERT_TRUE(eventually([&] { return settled(*m); }));
    auto request = fake.requests().at(0);
    EXPECT_EQ(request.target, "/logs?token=topsecret&level=info");
    EXPECT_FALSE(request.headers.contains("authorization"));
    EXPECT_EQ(request.headers.at("host"), "127.0.0.1:" + std::to_string(fake.port()));

    // The route makes the upgrade fail with a 401 after the URL with the token was built, the case
    // where an error text could repeat that URL.
    fake.on("GET", "/memory", {401, R"({"message":"Unauthorized"})"});
    auto failed = run(open_ws_stream(*m, stream_to(inbox, "/memory")));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().text(), ::testing::Not(HasSubstr("topsecret")));
    for (const auto& line : messages_of(capture)) EXPECT_THAT(line, ::testing::Not(HasSubstr("topsecret")));
    for (const auto& message : inbox.all()) EXPECT_THAT(message, ::testing::Not(HasSubstr("topsecret")));
}

}  // namespace
}  // namespace norvane::controller

namespace norvane::controller {
namespace {

// The endpoint is changed while a stream is open. Its second message must still come from the
// first controller, and the second must see no websocket session at all.
TEST(Streams, OpenStreamsKeepTheirConnectionWhenTheEndpointMoves) {
    FakeController first;
    FakeController second;
    first.websocket({{WsStep::Text, "{\"n\":1}"},
                     {WsStep::Wait, {}, std::chrono::milliseconds(100)},
                     {WsStep::Text, "{\"n\":2}"},
                     {WsStep::Hold}});
    auto m = mihomo_for(first);
    Inbox inbox;
    ASSERT_TRUE(run(open_ws_stream(*m, stream_to(inbox))));
    // The script pauses 100 ms between its messages, which gives this change time to happen before
    // the second one is sent.
    ASSERT_TRUE(m->set_controller_pipe(second.socket_path()));
    ASSERT_TRUE(eventually([&] { return inbox.all().size() == 2; }));
    EXPECT_EQ(second.ws_sessions_started(), 0);
    clear_all_ws_connections(*m);
    ASSERT_TRUE(eventually([&] { return settled(*m); }));
}

// Runs the periodic listing every 10 ms on a registry filled by hand. Only the identifier is
// printed, so an entry with a null connection is enough.
TEST(StreamListing, ListsOpenStreamsWhileTraceLoggingIsOnAndEndsWithTheRegistry) {
    logging::RecordCapture capture;
    auto registry = std::make_shared<WsConnectionMap>();
    auto id = *StreamId::parse("6f1c2a3b-0000-4000-8000-0000000000aa");
    registry->insert(id, WsEntry{nullptr, "main"});
    auto done = runtime::asio::co_spawn(runtime::global().task_executor(),
                                        log_ws_connection_ids(registry, std::chrono::milliseconds(10)),
                                        runtime::asio::use_future);
    // Counts exact matches; reaching three shows that the listing repeats rather than running
    // once.
    auto listed = [&] {
        int n = 0;
        for (const auto& r : capture.records()) n += r.message == "mihomo ws ids: [" + id.text() + "]";
        return n;
    };
    ASSERT_TRUE(eventually([&] { return listed() >= 3; }));
    // Drops the test's own reference. The future becomes ready only if the listing ends by itself
    // once the registry is gone.
    registry.reset();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace norvane::controller
