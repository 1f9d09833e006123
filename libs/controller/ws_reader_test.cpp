// What the reader of a stream forwards, and how it ends, with a scripted
// connection in place of a websocket.

#include "libs/controller/ws_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <future>

#include "libs/controller/testing/support.hpp"
#include "libs/logging/capture.hpp"

namespace norvane::controller {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Hands out the queued items in order and then stays idle, so a script without a closing or failed
// item leaves the reader waiting for a cancellation.
class ScriptedConnection final : public WsConnection {
public:
    explicit ScriptedConnection(std::deque<WsReadItem> items)
        : strand_(boost::asio::make_strand(runtime::global().executor())), items_(std::move(items)) {}

    boost::asio::any_io_executor executor() const override { return strand_; }
    runtime::Task<WsReadItem> read() override {
        if (!items_.empty()) {
            WsReadItem next = std::move(items_.front());
            items_.pop_front();
            co_return next;
        }
        // Nothing more: wait like an idle stream until cancelled.
        boost::asio::steady_timer idle(strand_, std::chrono::hours(1));
        boost::system::error_code ec;
        // redirect_error puts the timer's cancellation into ec; otherwise it would leave read() as
        // an exception when the cancel signal wins the race.
        co_await idle.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return WsReadItem{WsReadKind::Failed, {}, "idle wait ended"};
    }
    // Only marks the close as started, so the script still decides which item the reader gets
    // next.
    void start_close(std::string) override { close_started_ = true; }
    void shutdown() override { shut = true; }

    bool shut = false;

private:
    boost::asio::any_io_executor strand_;
    std::deque<WsReadItem> items_;
};

WsReadItem text(std::string t) {
    return {WsReadKind::Text, std::move(t), {}};
}

// Holds what one reader task needs and records what it delivers. The sink captures this object, so
// a test must wait for the future from start() before the object goes away.
struct ReaderRun {
    std::shared_ptr<WsConnectionMap> registry = std::make_shared<WsConnectionMap>();
    StreamId id = *StreamId::parse("6f1c2a3b-0000-4000-8000-000000000001");
    std::shared_ptr<ScriptedConnection> connection;
    std::shared_ptr<CancelSignal> cancel;
    // Written on the connection's strand without a lock, so tests read it once the task is done;
    // delivered is the atomic to poll while the task still runs.
    std::vector<std::string> messages;
    std::atomic<int> delivered{0};
    // Set before start(); the sink then fails without recording the message.
    bool refuse = false;

    // The signal needs the connection's executor, which works because connection is declared, and
    // so initialised, before cancel.
    explicit ReaderRun(std::deque<WsReadItem> items)
        : connection(std::make_shared<ScriptedConnection>(std::move(items))),
          cancel(std::make_shared<CancelSignal>(connection->executor())) {}

    CancelKey key() const { return {registry->identity(), id}; }

    // The stream enters both registries and the reader is counted before the task is spawned. A
    // short script could otherwise finish first, and its clean-up would find nothing to remove
    // while the late entries stayed behind.
    std::future<void> start(ReaderForm form = ReaderForm::Plain) {
        registry->insert(id, WsEntry{connection, "main"});
        WsCancelTable::global().register_sender(key(), CancelSender(cancel));
        registry->reader_started();
        ReaderTask task{registry,
                        id,
                        connection,
                        cancel,
                        key(),
                        [this](std::string_view json) -> Status {
                            if (refuse) return fail("the page is gone");
                            messages.emplace_back(json);
                            // Raised after the message is stored, so a count above zero means that
                            // messages already holds it.
                            delivered.fetch_add(1);
                            return {};
                        },
                        form};
        // Spawned on the connection's own strand, as the reader expects. With use_future, get()
        // waits for the clean-up too and rethrows an exception that leaves the task.
        return boost::asio::co_spawn(connection->executor(), run_ws_reader_task(std::move(task)),
                                     boost::asio::use_future);
    }

    // The full clean-up of a stream that ended without being cancelled. The cancellation tests
    // check the parts one by one, because a cancelled reader does not remove its cancel table
    // entry.
    void expect_gone() const {
        EXPECT_FALSE(registry->contains(id));
        EXPECT_FALSE(WsCancelTable::global().contains(key()));
        EXPECT_EQ(registry->running_readers(), 0);
        EXPECT_TRUE(connection->shut);
    }
};

// Eight items give five messages: the Other item is dropped without ending the stream, and the
// Closed item ends it before the last text is read.
TEST(StreamReader, ForwardsJsonTextAsReceivedAndOtherTextAsAString) {
    logging::RecordCapture capture;
    ReaderRun run({text("{\"up\":1,\"down\":2}\n"),
                   text("plain words"),
                   {WsReadKind::Other, {}, {}},
                   text(" [1, 2] "),
                   text("{\"a\":1} trailing"),
                   text("\xFF\"quote"),
                   {WsReadKind::Closed, {}, {}},
                   text("never read")});
    run.start().get();
    // Valid JSON keeps its newline and outer spaces. The byte 0xFF is not valid UTF-8 and comes
    // out as U+FFFD (EF BF BD), while the quote after it is escaped.
    EXPECT_THAT(run.messages, ElementsAre("{\"up\":1,\"down\":2}\n", "\"plain words\"", " [1, 2] ",
                                          "\"{\\\"a\\\":1} trailing\"", "\"\xEF\xBF\xBD\\\"quote\""));
    run.expect_gone();
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) lines.push_back(r.message);
    EXPECT_THAT(lines, ::testing::Contains("connection [6f1c2a3b-0000-4000-8000-000000000001] closed"));
}

// Run in both forms, since the count step must let the error text through; the item queued behind
// the failure shows that reading stops there.
TEST(StreamReader, AReadFailureIsForwardedOnceThenTheStreamEnds) {
    for (ReaderForm form : {ReaderForm::Plain, ReaderForm::Count}) {
        logging::RecordCapture capture;
        ReaderRun run({{WsReadKind::Failed, {}, "Connection reset by peer"}, text("never read")});
        run.start(form).get();
        EXPECT_THAT(run.messages, ElementsAre("\"Websocket error: Connection reset by peer\""));
        run.expect_gone();
        bool warned = false;
        for (const auto& r : capture.records()) {
            warned |=
                r.level == logging::Level::Warn && r.message == "websocket error: Connection reset by peer";
        }
        EXPECT_TRUE(warned);
    }
}

// The sink refuses the first message, which ends the loop as Finished and not as Cancelled, so
// expect_gone() can also ask for an empty cancel table entry.
TEST(StreamReader, AGoneReceiverEndsTheStreamAtTheNextMessage) {
    logging::RecordCapture capture;
    ReaderRun run({text("{}"), text("{}")});
    run.refuse = true;
    run.start().get();
    EXPECT_TRUE(run.messages.empty());
    run.expect_gone();
    bool logged = false;
    for (const auto& r : capture.records()) {
        logged |= r.message ==
                  "message receiver dropped, closing websocket connection "
                  "[6f1c2a3b-0000-4000-8000-000000000001]";
    }
    EXPECT_TRUE(logged);
}

TEST(StreamReader, APendingCancellationWinsOverAReadyMessage) {
    logging::RecordCapture capture;
    ReaderRun run({text("{\"ready\":true}")});
    // Fired before the task is spawned, so read_loop() returns at its first check and the queued
    // message is not read.
    run.cancel->fire();
    auto done = run.start();
    done.get();
    EXPECT_TRUE(run.messages.empty());
    EXPECT_FALSE(run.registry->contains(run.id));
    EXPECT_TRUE(run.connection->shut);
    bool logged = false;
    for (const auto& r : capture.records()) {
        logged |= r.message == "connection [6f1c2a3b-0000-4000-8000-000000000001] reader cancelled";
    }
    EXPECT_TRUE(logged);
    // The cancelled reader left this entry in place, and the table is global and outlives the run,
    // so the test removes it.
    WsCancelTable::global().forget(run.key());
}

// The script holds one message and no ending, so after delivering it the reader sits in the idle
// wait, and only the cancellation can end the task in time.
TEST(StreamReader, CancellingAWaitingReaderStopsIt) {
    ReaderRun run({text("{\"n\":1}")});
    auto done = run.start();
    // Releasing the sender without firing counts as a cancellation too.
    while (run.delivered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WsCancelTable::global().forget(run.key());
    // A bounded wait, so a reader that misses the cancellation fails the test here and does not
    // block it for the hour of the idle timer.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THAT(run.messages, ElementsAre("{\"n\":1}"));
    EXPECT_FALSE(run.registry->contains(run.id));
}

// With the close already started, read_loop() turns the failed read into a close. Without that
// step the list would hold "Websocket error: Operation canceled".
TEST(StreamReader, AfterOurCloseTheEndIsAClose) {
    std::deque<WsReadItem> items{{WsReadKind::Failed, {}, "Operation canceled"}};
    ReaderRun closing(std::move(items));
    closing.connection->start_close("Disconnected by client");
    closing.start().get();
    EXPECT_TRUE(closing.messages.empty());
    closing.expect_gone();
}

// Each pair is an input and its expected result. A missing, null or empty member counts 0, and
// nested arrays count only their outer elements. A member that is not an array, a repeated member,
// trailing text and a value that is not an object come back exactly as given.
TEST(ConnectionsCount, CountsTheElementsOfTheConnectionsArray) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"downloadTotal":5,"connections":[{"id":"a"},{"id":"b","chains":["x"]},{}],"memory":1})",
         R"({"count":3})"},
        {R"({"connections":[]})", R"({"count":0})"},
        {R"( {"uploadTotal":1} )", R"({"count":0})"},
        {R"({"connections":[[1,2],[3]],"x":{"connections":[1]}})", R"({"count":2})"},
        {R"({"downloadTotal":0,"connections":null,"memory":0})", R"({"count":0})"},
        {R"({"connections":"many"})", R"({"connections":"many"})"},
        {R"({"connections":[],"connections":[1]})", R"({"connections":[],"connections":[1]})"},
        {R"({"connections":null,"connections":[1]})", R"({"connections":null,"connections":[1]})"},
        {R"({"connections":[1]} x)", R"({"connections":[1]} x)"},
        {R"("a string")", R"("a string")"},
        {R"([{"connections":[]}])", R"([{"connections":[]}])"},
        {"7", "7"},
    };
    // The input is printed with a failure, because all cases share this one check.
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_connections_count(in), out) << in;
}

}  // namespace
}  // namespace norvane::controller
