/*
 * Compares the recorder's JSON with exact expected texts. The fixture gives each recorder a clock
 * that reads a member variable, so timestamps are fixed and a test moves time by changing that
 * member. Results are read back either from the file after a finish or directly through file_text.
 * The escaping table at the end of the file's string cases needs no recorder.
 */
#include "libs/trace/chrome.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "libs/trace/test_support.hpp"

namespace norvane::trace {
namespace {

using testing::read_file;
using testing::TempFolder;

class ChromeTest : public ::testing::Test {
protected:
    // The clock captures the fixture and reads `now` at each call, so a change to `now` also
    // affects recorders that already exist.
    std::shared_ptr<ChromeTraceState> recorder(std::uint64_t cap = kChromeEventCap) {
        return std::make_shared<ChromeTraceState>(
            output, 1, [this] { return now; }, cap);
    }

    // The log.target field takes precedence over the metadata's target, which is why the expected
    // category is "app" and not "log".
    void emit(ChromeTraceState& r, std::string_view message, Level level = Level::Info) {
        std::vector<Field> fields = {Field::debug("message", message), Field::text("log.target", "app"),
                                     Field::unsigned_value("log.line", 3)};
        Metadata metadata{level, "log event", "log", std::nullopt, std::nullopt, std::nullopt};
        r.on_chrome_event(Event{metadata, fields});
    }

    std::string pid = std::to_string(::getpid());
    TempFolder dir;
    // Initialised from `dir`, so it has to be declared after it.
    std::filesystem::path output = dir.path() / "trace.json";
    // 1.500002345 s after the epoch: 15000023 units of 100 ns, so 1500002 microseconds.
    std::chrono::system_clock::time_point now{std::chrono::nanoseconds(1'500'002'345)};
};

TEST_F(ChromeTest, EmptySlotWritesNothing) {
    finish_chrome_trace(nullptr);
    EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(ChromeTest, EmptyRecordingHasAnEmptyArray) {
    auto r = recorder();
    finish_chrome_trace(r);
    EXPECT_EQ(read_file(output), R"({"traceEvents":[]})");
}

TEST_F(ChromeTest, EventsAndSpansAreRecordedInOrder) {
    auto r = recorder();
    emit(*r, "[Core] started", Level::Warn);
    r->on_chrome_span_open(7, "apply_config", "app::core");
    // The span keeps its opening time 1500002 as ts, and this step alone becomes its dur of 2500.
    now += std::chrono::microseconds(2500);
    r->on_chrome_span_close(7);
    r->on_chrome_span_close(8);  // never opened: nothing
    std::string expected =
        R"({"traceEvents":[{"ph":"i","scope":"t","name":"[Core] started","cat":"app","level":"warn","ts":1500002,"pid":)" +
        pid +
        R"(,"tid":1,"args":{}},{"ph":"X","name":"apply_config","cat":"app::core","ts":1500002,"dur":2500,"pid":)" +
        pid + R"(,"tid":1,"args":{}}]})";
    r->finish();
    EXPECT_EQ(read_file(output), expected);
    // A later finish writes everything again, with what came since.
    emit(*r, "more");
    r->finish();
    EXPECT_NE(read_file(output).find(R"("name":"more")"), std::string::npos);
    EXPECT_NE(read_file(output).find(R"("name":"[Core] started")"), std::string::npos);
}

TEST_F(ChromeTest, EventWithoutMessageIsNamedByTheEvent) {
    auto r = recorder();
    Metadata metadata{Level::Debug, "probe done", "controller", std::nullopt, std::nullopt, std::nullopt};
    // With no fields there is no message, so name and category both come from the metadata.
    r->on_chrome_event(Event{metadata, {}});
    EXPECT_EQ(
        r->file_text(),
        R"({"traceEvents":[{"ph":"i","scope":"t","name":"probe done","cat":"controller","level":"debug","ts":1500002,"pid":)" +
            pid + R"(,"tid":1,"args":{}}]})");
}

TEST_F(ChromeTest, CapDropsLaterObjectsAndAddsTheNote) {
    auto r = recorder();
    // The comma operator makes the open and the close one loop body. Each pair yields one object,
    // so the loop fills the recorder exactly to its cap.
    for (std::uint64_t i = 0; i < kChromeEventCap; ++i)
        r->on_chrome_span_open(i, "s", "t"), r->on_chrome_span_close(i);
    std::string at_cap = r->file_text();
    // Reaching the cap is not truncation yet; the note needs a dropped object.
    EXPECT_EQ(at_cap.find("metadata"), std::string::npos);
    emit(*r, "one too many");
    std::string over = r->file_text();
    EXPECT_EQ(over.find("one too many"), std::string::npos);
    EXPECT_TRUE(
        over.ends_with(R"(],"metadata":{"note":"tracing-tessik: event cap reached, trace truncated"}})"));
    // The text at the cap ends in "]}". Leaving out the final brace compares everything up to the
    // closing bracket, after which the note is inserted.
    EXPECT_EQ(over.substr(0, at_cap.size() - 1), at_cap.substr(0, at_cap.size() - 1));
}

TEST_F(ChromeTest, ThreadsGetNumbersInOrderOfFirstSight) {
    auto r = recorder();
    EXPECT_EQ(r->chrome_thread_number(), 1u);
    EXPECT_EQ(r->chrome_thread_number(), 1u);
    // Both threads stay alive so that their identities differ.
    std::atomic<std::uint64_t> second{0};
    std::uint64_t third = 0;
    std::latch done(1);
    // Takes its number and then waits on the latch. If it ended early, the next thread could be
    // given the same id and would get 2 instead of 3.
    std::thread a([&] {
        second = r->chrome_thread_number();
        done.wait();
    });
    while (second == 0) std::this_thread::yield();
    // `third` needs no atomic because it is read only after the join, unlike `second`, which is
    // polled while its thread runs.
    std::thread b([&] { third = r->chrome_thread_number(); });
    b.join();
    // Must come before joining the first thread, which otherwise would wait on the latch forever.
    done.count_down();
    a.join();
    EXPECT_EQ(second.load(), 2u);
    EXPECT_EQ(third, 3u);
}

TEST_F(ChromeTest, ClockBeforeTheEpochGivesZero) {
    // Five seconds before the epoch gives a negative count, which is clamped rather than wrapped.
    now = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    auto r = recorder();
    emit(*r, "x");
    EXPECT_NE(r->file_text().find(R"("ts":0,)"), std::string::npos);
}

TEST(EscapeJsonText, Cases) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // In the second row the input holds a backslash followed by the letter t and then a real tab,
    // so the output has an escaped backslash with a t, then the short tab escape. Form feed and
    // backspace take the four-digit form.
    const Case cases[] = {
        {"plain text é", "plain text é"},
        {"q\"b\\t\tn\nr\r\x01", R"(q\"b\\t\tn\nr\r\u0001)"},
        {"\f\b", R"(\u000c\u0008)"},
    };
    for (const auto& c : cases) {
        std::string out;
        escape_json_text(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(ChromeTest, WriteFailureIsReportedAndKeepsTheEvents) {
    // The parent folder does not exist, so opening the file fails before anything is written.
    auto r =
        std::make_shared<ChromeTraceState>(dir.path() / "missing" / "trace.json", 1, [this] { return now; });
    emit(*r, "kept");
    std::vector<std::string> lines;
    r->finish([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "tracing-tessik: failed to write chrome trace to " +
                            (dir.path() / "missing" / "trace.json").string() +
                            ": No such file or directory\n");
    // A failed write clears nothing, so a later finish could still write the event.
    EXPECT_NE(r->file_text().find("kept"), std::string::npos);
}

}  // namespace
}  // namespace norvane::trace
