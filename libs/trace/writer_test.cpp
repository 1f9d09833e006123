/*
 * Exercises the writer thread against a fake file writer whose shared state records events and can
 * stall, throw or refuse a reset. Most tests offer messages, then use a flush as a barrier: once
 * it is answered, the earlier records have been handled and the events can be compared without
 * polling. Where the thread is to end, no flush can be answered, so those tests poll for the
 * expected events instead. Stalling the writer inside a write makes the number of free queue
 * places exact.
 */
#include "libs/trace/writer.hpp"

#include <gtest/gtest.h>

#include "libs/trace/test_support.hpp"

namespace norvane::trace {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeWriterState;

// Short waits so that a stalled writer costs milliseconds, not seconds.
constexpr WriterTimings kQuick{30ms, 5ms, 30ms};
// For a writer that is expected to answer: waits that a loaded machine never
// reaches, and that no test waits out.
constexpr WriterTimings kPatient{30s, 5ms, 30s};

LogWriterMessage record(std::string text, Level level = Level::Info) {
    return QueuedLogRecord{level, std::move(text), "app"};
}

// The state is shared with the factory given to the thread, so a test can steer the fake writer
// and still read its events after the thread has ended.
class WriterTest : public ::testing::Test {
protected:
    WriterPart start(WriterTimings timings = kPatient, std::size_t capacity = kWriterQueueCapacity) {
        auto part = start_log_writer(LogFileSpec{}, testing::fake_writer_factory(state), timings, capacity);
        EXPECT_TRUE(part);
        return std::move(*part);
    }

    std::shared_ptr<FakeWriterState> state = std::make_shared<FakeWriterState>();
};

TEST_F(WriterTest, RecordsAreWrittenInOrderOnTheWriterThread) {
    auto part = start();
    for (int i = 0; i < 3; ++i) {
        auto message = record("line " + std::to_string(i));
        EXPECT_EQ(part.offer(message), Offer::Sent);
    }
    // The flush is queued behind the three records, so its answer means that they have been
    // written.
    ASSERT_TRUE(flush_trace_pipeline(part));
    EXPECT_EQ(state->snapshot(),
              (std::vector<std::string>{"g0 INFO line 0", "g0 INFO line 1", "g0 INFO line 2", "flush"}));
    EXPECT_EQ(state->thread_name, "tracing-tessik-writer");
}

TEST_F(WriterTest, FullQueueDiscardsWithoutWaiting) {
    auto part = start();
    state->close_gate();
    auto first = record("first");
    ASSERT_EQ(part.offer(first), Offer::Sent);
    // Until the writer has taken this record out, it would fill one of the 1024 places and the
    // loop below would meet a full queue one offer early.
    ASSERT_TRUE(state->wait_inside_write());  // the writer holds "first" and is stalled
    for (std::size_t i = 0; i < kWriterQueueCapacity; ++i) {
        auto message = record("queued");
        ASSERT_EQ(part.offer(message), Offer::Sent) << i;
    }
    auto started = std::chrono::steady_clock::now();
    auto extra = record("the 1025th");
    EXPECT_EQ(part.offer(extra), Offer::Full);
    // Waiting for room would last until the gate opens, or the send deadline (30 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // A refused message stays with the caller.
    EXPECT_EQ(std::get<QueuedLogRecord>(extra).message, "the 1025th");
    state->open_gate();
    // The flush may find the queue still full and then retries until the writer has made room.
    ASSERT_TRUE(flush_trace_pipeline(part));
    // The first record, the 1024 queued ones and the flush make 1026 events; the refused record is
    // not among them.
    EXPECT_EQ(state->snapshot().size(), 1 + kWriterQueueCapacity + 1);
}

TEST_F(WriterTest, FlushWithStalledWriterGivesUpWithinItsDeadlines) {
    struct Case {
        const char* name;
        std::size_t fill;  // records queued behind the stalled one
    };
    // A queue with room: the request is queued and the answer times out.
    // A full queue: the request cannot even be queued.
    for (auto c : {Case{"room", 0}, Case{"full", 4}}) {
        // A fresh state for each case, since the detached thread of the case before may still be
        // adding events to the old one.
        state = std::make_shared<FakeWriterState>();
        auto part = start(kQuick, 4);
        state->close_gate();
        auto first = record("first");
        ASSERT_EQ(part.offer(first), Offer::Sent);
        ASSERT_TRUE(state->wait_inside_write());
        for (std::size_t i = 0; i < c.fill; ++i) {
            auto message = record("x");
            ASSERT_EQ(part.offer(message), Offer::Sent);
        }
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(flush_trace_pipeline(part)) << c.name;
        auto waited = std::chrono::steady_clock::now() - started;
        // The full case gives up from 25 ms on, when another 5 ms pause would reach the 30 ms
        // deadline; the other case waits 30 ms for its answer.
        EXPECT_GE(waited, 25ms) << c.name;
        EXPECT_LT(waited, 1000ms) << c.name;
        // With room, this request is queued behind the unanswered flush, 2 of 4 places, and times
        // out too; with four records queued it finds no place.
        EXPECT_EQ(reset_log_writer(part, LogFileSpec{}).error().render(),
                  c.fill == 0 ? "timed out waiting for log writer reset"
                              : "log writer channel unavailable for reset")
            << c.name;
        // Lets the stalled write go on, so the thread can empty the queue and end once the sending
        // end is gone.
        state->open_gate();
    }
}

TEST_F(WriterTest, ResetAppliesAfterEarlierRecordsAndBeforeLaterOnes) {
    auto part = start();
    state->close_gate();
    // These 1000 records, the reset and the later record take 1002 of the 1024 places, so each
    // offer succeeds even while the writer is stalled.
    for (int i = 0; i < 1000; ++i) {
        auto message = record("before");
        ASSERT_EQ(part.offer(message), Offer::Sent);
    }
    // The reset goes into the queue by hand so that its place is certain.
    auto answer = std::make_shared<AnswerSlot<Status>>();
    LogWriterMessage reset = ResetRequest{AnswerSender<Status>(answer), LogFileSpec{}};
    ASSERT_EQ(part.offer(reset), Offer::Sent);
    auto after = record("after");
    ASSERT_EQ(part.offer(after), Offer::Sent);
    state->open_gate();
    auto result = answer->wait_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    // The reset is answered before the later record is written, so a flush is still needed before
    // reading the events.
    ASSERT_TRUE(flush_trace_pipeline(part));
    auto events = state->snapshot();
    ASSERT_EQ(events.size(), 1003u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(events[i], "g0 INFO before") << i;
    EXPECT_EQ(events[1000], "reset");
    EXPECT_EQ(events[1001], "g1 INFO after");
    EXPECT_EQ(events[1002], "flush");
}

TEST_F(WriterTest, ResetAnswersSuccessOrTheBackendsText) {
    auto part = start(WriterTimings{});
    EXPECT_TRUE(reset_log_writer(part, LogFileSpec{}));
    // Set after the first reset was answered, when the queue is empty and the writer has nothing
    // to do.
    state->reset_failure = "failed to create log folder \"/x\"";
    EXPECT_EQ(reset_log_writer(part, LogFileSpec{}).error().render(), "failed to create log folder \"/x\"");
    // Only the successful reset moved the generation on from 0.
    EXPECT_EQ(state->generation, 1);
}

TEST_F(WriterTest, WriterThatThrowsEndsTheThreadAndLaterRecordsAreDiscarded) {
    auto part = start();
    state->throw_on_write = true;
    auto boom = record("boom");
    ASSERT_EQ(part.offer(boom), Offer::Sent);
    // Probes sent before the queue closes are accepted and then dropped, which is why the events
    // at the end hold nothing but the shutdown.
    ASSERT_TRUE(eventually([&] {
        auto probe = record("probe");
        return part.offer(probe) == Offer::Closed;
    }));
    // A closed queue refuses at once, so neither call uses up its 30 s.
    EXPECT_FALSE(flush_trace_pipeline(part));
    EXPECT_EQ(reset_log_writer(part, LogFileSpec{}).error().render(),
              "log writer channel unavailable for reset");
    // The channel closes before the thread shuts the backend down.
    EXPECT_TRUE(eventually([&] { return state->snapshot() == std::vector<std::string>{"shutdown"}; }));
}

TEST_F(WriterTest, ThreadEndsWhenEverySenderIsGone) {
    {
        auto part = start();
        // The copy counts as a second sender: the thread ends only after both have gone, and it
        // still writes the queued record first.
        auto copy = part;
        auto message = record("last");
        ASSERT_EQ(copy.offer(message), Offer::Sent);
    }
    EXPECT_TRUE(eventually([&] {
        return state->snapshot() == std::vector<std::string>{"g0 INFO last", "shutdown"};
    }));
}

TEST_F(WriterTest, FailureToCreateTheFileWriterIsReturned) {
    LogFileWriterFactory failing = [](const LogFileSpec&) -> Result<std::unique_ptr<LogFileWriter>> {
        return fail(Failure("failed to open log file \"/logs/latest.log\"", Failure("Permission denied")));
    };
    // The factory runs before the queue and the thread are made, so its failure comes straight
    // back, rendered with its cause after a colon.
    auto part = start_log_writer(LogFileSpec{}, failing);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().render(), "failed to open log file \"/logs/latest.log\": Permission denied");
}

}  // namespace
}  // namespace norvane::trace
