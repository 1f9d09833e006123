/*
 * Runs whole pipelines with captured console and error output and, in most tests, a fake file
 * writer, then compares what each destination received. The fixture's start method builds a
 * pipeline from the fixture's members, and written flushes the writer thread before it reads the
 * fake's events. Console lines can be checked at once, whereas the writer's output needs that
 * flush first. The test that installs a pipeline process-wide runs in a process of its own.
 */
#include "libs/trace/pipeline.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "libs/trace/test_support.hpp"
#include "tests/support/test-isolation/fresh_process.hpp"

namespace norvane::trace {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeWriterState;
using testing::read_file;
using testing::TempFolder;

// Lines written to a stand-in for standard output or standard error.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink keeps a pointer to this object, so the object must outlive every pipeline that
    // writes to it.
    LineSink sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Leaves the list empty, so each call returns only the lines that came since the one
        // before.
        return std::exchange(lines, {});
    }
};

// The file and line show up on the console as "src/core/manager.cpp:42"; the target "app" is what
// the filter looks at.
LogRecord app_record(Level level, std::string_view message) {
    return LogRecord{level, "app", "src/core/manager.cpp", "src/core/manager.cpp", 42, message};
}

class PipelineTest : public ::testing::Test {
protected:
    // Reads recorder, capacity and state from the fixture, so a test that changes the first two
    // must do so before this call.
    std::shared_ptr<TracePipeline> start(std::optional<std::string> variable = std::nullopt,
                                         LevelFilter level = LevelFilter::Info, bool real_file = false) {
        PipelineOptions options;
        options.read_env = [variable](const char* name) -> std::optional<std::string> {
            // Answers for the filter variable alone, so the environment of the test run cannot
            // change a result.
            return std::string_view(name) == kLogFilterVariable ? variable : std::nullopt;
        };
        options.console = console.sink();
        options.errors = errors.sink();
        options.timings = WriterTimings{30ms, 5ms, 2s};
        options.recorder = recorder;
        options.queue_capacity = capacity;
        // With real_file set, the factory stays empty and the pipeline falls back to its rotating
        // file writer in the logs folder.
        if (!real_file) options.make_file_writer = testing::fake_writer_factory(state);
        LogFileSpec file_spec;
        file_spec.folder = dir.path() / "logs";
        auto pipeline = TracePipeline::start(file_spec, level, options);
        EXPECT_TRUE(pipeline);
        return *pipeline;
    }

    // The records the writer thread received, once everything queued is flushed.
    std::vector<std::string> written(const TracePipeline& pipeline) {
        EXPECT_TRUE(flush_trace_pipeline(pipeline.handle().writer));
        auto events = state->snapshot();
        // The fake writer also lists the flush just made; removing it leaves the records, each as
        // "g0 LEVEL message".
        std::erase(events, "flush");
        return events;
    }

    void install_and_use_the_facades();

    TempFolder dir;
    Lines console;
    Lines errors;
    std::shared_ptr<FakeWriterState> state = std::make_shared<FakeWriterState>();
    // Empty unless a test sets it, in which case the pipeline also runs its recorder stage.
    std::shared_ptr<ChromeTraceState> recorder;
    std::size_t capacity = kWriterQueueCapacity;
};

TEST_F(PipelineTest, BridgedRecordGoesToConsoleAndApplicationLog) {
    auto pipeline = start(std::nullopt, LevelFilter::Info, true);
    pipeline->log(app_record(Level::Info, "[Core] started"));
    auto lines = console.take();
    ASSERT_EQ(lines.size(), 1u);
    // The console pads the level to five characters, hence two blanks after INFO; the file layout
    // checked below has one.
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(\d\d:\d\d:\d\d\.\d{3} INFO  src/core/manager\.cpp:42 T\{main\} \[Core\] started\n)")))
        << lines[0];
    // The file is written by another thread, so it may be read only after the flush.
    ASSERT_TRUE(flush_trace_pipeline(pipeline->handle().writer));
    std::string file = read_file(dir.path() / "logs" / "latest.log");
    EXPECT_TRUE(std::regex_match(
        file, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] INFO \[Core\] started\n)")))
        << file;
}

TEST_F(PipelineTest, FilterDecidesWhatReachesConsoleAndWriter) {
    auto pipeline = start();
    pipeline->log(app_record(Level::Debug, "[Core] hidden"));
    pipeline->log(app_record(Level::Warn, "[Core] shown"));
    pipeline->log(LogRecord{Level::Error, "tauri", "", "", 0, "shell noise"});
    pipeline->log(LogRecord{Level::Info, "tauri_plugin_orvex", "", "", 0, "controller"});
    // Two of the four records pass. Debug lies below Info, and the target "tauri" is silent even
    // for an error, while "tauri_plugin_orvex" shows that this rule does not catch longer names
    // that merely begin the same way.
    EXPECT_EQ(console.take().size(), 2u);
    EXPECT_EQ(written(*pipeline), (std::vector<std::string>{"g0 WARN [Core] shown", "g0 INFO controller"}));
    // Records stopped by the filter never reach the queue, so they do not count as dropped.
    EXPECT_EQ(pipeline->dropped_records(), 0u);
}

TEST_F(PipelineTest, SingleLevelWordInTheVariableSetsTheStartLevelOnly) {
    // The blanks and capitals check that the word is trimmed and matched regardless of case.
    auto pipeline = start(" DEBUG ");
    EXPECT_EQ(pipeline->chosen_level(), LevelFilter::Debug);
    EXPECT_TRUE(pipeline->passes_filter("app", Level::Debug));
    // The reload's Warn wins over the variable's Debug, because a lone word leaves no lasting
    // directive behind.
    ASSERT_TRUE(reload_trace_filter(pipeline->handle(), LevelFilter::Warn));
    EXPECT_FALSE(pipeline->passes_filter("app", Level::Info));
    EXPECT_TRUE(pipeline->passes_filter("app", Level::Warn));
    EXPECT_TRUE(errors.take().empty());
}

TEST_F(PipelineTest, TargetPairsOfTheVariableSurviveReloads) {
    auto pipeline = start("app=debug");
    // The equals sign makes the value a directive list, so the level passed to start stays in
    // force for other targets.
    EXPECT_EQ(pipeline->chosen_level(), LevelFilter::Info);
    EXPECT_TRUE(pipeline->passes_filter("app", Level::Debug));
    EXPECT_FALSE(pipeline->passes_filter("other", Level::Debug));
    // Off silences every target without a pair of its own, while the saved pair keeps "app" at
    // Debug.
    ASSERT_TRUE(reload_trace_filter(pipeline->handle(), LevelFilter::Off));
    EXPECT_TRUE(pipeline->passes_filter("app", Level::Debug));
    EXPECT_FALSE(pipeline->passes_filter("other", Level::Error));
}

TEST_F(PipelineTest, InvalidPairIsReportedAtStartAndAtEveryReload) {
    auto pipeline = start("app=loud");
    // Taking the start's report here empties the list, so the later count of one belongs to the
    // reload alone.
    EXPECT_EQ(errors.take().size(), 1u);
    EXPECT_FALSE(pipeline->passes_filter("app", Level::Debug));
    ASSERT_TRUE(reload_trace_filter(pipeline->handle(), LevelFilter::Info));
    auto lines = errors.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("tracing-tessik: ")) << lines[0];
}

TEST_F(PipelineTest, WordThatIsNoLevelChangesNothing) {
    auto pipeline = start("verbose", LevelFilter::Warn);
    EXPECT_EQ(pipeline->chosen_level(), LevelFilter::Warn);
    EXPECT_TRUE(errors.take().empty());
    // A word that is neither a level nor a pair leaves no directive, and so gives nothing to
    // report at a reload.
    EXPECT_EQ(pipeline->handle().directives->size(), 0u);
}

TEST_F(PipelineTest, ReloadAfterThePipelineIsGoneFails) {
    // The pipeline is a temporary that ends with this statement. It held the only strong reference
    // to the filter cell, so the handle's weak one has expired by the next line.
    auto handle = start()->handle();
    auto result = reload_trace_filter(handle, LevelFilter::Debug);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "failed to reload tracing filter: subscriber no longer exists");
}

TEST_F(PipelineTest, EventFieldsFormTheWrittenMessage) {
    auto pipeline = start();
    std::vector<Field> fields = {Field::text("message", "x"), Field::unsigned_value("count", 3),
                                 Field::text("path", "/tmp/a b")};
    Metadata metadata{Level::Info,  "event", "controller::streams", "libs/controller/streams.cpp",
                      std::nullopt, 9};
    ASSERT_TRUE(pipeline->enabled(metadata));
    pipeline->event(Event{metadata, fields});
    // The message comes first without a key, and the other fields follow as key=value. The path is
    // quoted because it holds a blank.
    EXPECT_EQ(written(*pipeline), std::vector<std::string>{"g0 INFO x count=3 path=\"/tmp/a b\""});
    auto lines = console.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with(" INFO  libs/controller/streams.cpp:9 T{main} x count=3 path=\"/tmp/a b\"\n"));
}

// A message holding another party's text that its call site did not mark:
// every sink still gets one line, escaped, and a backslash as it was.
TEST_F(PipelineTest, UnmarkedControlsReachNoSinkRaw) {
    // Must be set before start, which copies the pointer into the pipeline's options.
    recorder = std::make_shared<ChromeTraceState>(dir.path() / "trace.json");
    auto pipeline = start();
    pipeline->log(
        app_record(Level::Warn, "[Backup] a\n12:00:00.000 INFO  forged\r\x1b[2J\xe2\x80\xae C:\\x"));
    // The line feed, carriage return, escape character and right-to-left override (bytes e2 80 ae,
    // U+202E) turn into visible text. The backslash in "C:\x" stays single.
    const std::string escaped = "[Backup] a\\n12:00:00.000 INFO  forged\\r\\u{1b}[2J\\u{202e} C:\\x";
    auto lines = console.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" T{main} " + escaped + "\n")) << lines[0];
    EXPECT_EQ(written(*pipeline), std::vector<std::string>{"g0 WARN " + escaped});
    finish_chrome_trace(pipeline->handle().recorder);
    const std::string trace = read_file(dir.path() / "trace.json");
    // JSON doubles each backslash, so the escaped text appears here with two where the console and
    // the log have one.
    EXPECT_NE(trace.find(R"("name":"[Backup] a\\n12:00:00.000 INFO  forged\\r\\u{1b}[2J\\u{202e} C:\\x")"),
              std::string::npos)
        << trace;
}

TEST_F(PipelineTest, StalledWriterDropsRecordsButKeepsTheConsole) {
    capacity = 4;
    auto pipeline = start();
    state->close_gate();
    pipeline->log(app_record(Level::Info, "[Core] first"));
    // Waits until the first record has left the queue and is held inside the writer. Without this
    // it could still fill one of the four slots, and the counts below would vary.
    ASSERT_TRUE(state->wait_inside_write());
    for (int i = 0; i < 10; ++i) pipeline->log(app_record(Level::Info, "[Core] burst"));
    // Of the ten burst records four fit into the queue and six are dropped. The console still gets
    // all 11 lines, and the writer ends up with 1 + 4 = 5.
    EXPECT_EQ(pipeline->dropped_records(), 6u);
    EXPECT_EQ(console.take().size(), 11u);
    // The gate has to open before written is called, since its flush needs the writer thread,
    // which is still held inside the first write.
    state->open_gate();
    EXPECT_EQ(written(*pipeline).size(), 5u);
}

TEST_F(PipelineTest, RecorderStageRecordsEventsAndSpans) {
    recorder = std::make_shared<ChromeTraceState>(dir.path() / "trace.json");
    auto pipeline = start();
    pipeline->log(app_record(Level::Info, "[Core] started"));
    {
        Metadata span_metadata{Level::Info, "apply", "app::core", std::nullopt, std::nullopt, std::nullopt};
        auto span = Span::open_on(pipeline, span_metadata);
        ASSERT_TRUE(span);
        // The copy refers to the same span. Both end with this block, so the span is closed before
        // the trace is finished, as a complete event ("ph":"X") needs a duration.
        auto copy = span;
    }
    Metadata hidden{Level::Trace, "hidden", "app", std::nullopt, std::nullopt, std::nullopt};
    // Trace lies below the Info level, so no span is opened and the name must not appear in the
    // trace.
    EXPECT_FALSE(Span::open_on(pipeline, hidden));
    finish_chrome_trace(pipeline->handle().recorder);
    std::string text = read_file(dir.path() / "trace.json");
    EXPECT_NE(text.find(R"("name":"[Core] started","cat":"app","level":"info")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"ph":"X","name":"apply","cat":"app::core")"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST_F(PipelineTest, FileWriterFailureEndsStart) {
    // The temporary stream closes at the end of the statement and leaves a plain file where the
    // log folder has to go.
    std::ofstream(dir.path() / "logs") << "a file where the folder should be";
    PipelineOptions options;
    options.console = console.sink();
    options.errors = errors.sink();
    LogFileSpec file_spec;
    file_spec.folder = dir.path() / "logs";
    // No file writer factory is given, so the rotating writer runs and its failure to create the
    // folder ends the start.
    auto pipeline = TracePipeline::start(file_spec, LevelFilter::Info, options);
    ASSERT_FALSE(pipeline);
    EXPECT_EQ(pipeline.error().render(), "failed to create log folder " + quoted_path(file_spec.folder) +
                                             ": it exists and is not a folder");
}

// The one test of this binary that touches the process-wide facades.
// They are set once per process, so it runs in a fresh one.
TEST_F(PipelineTest, InstalledPipelineReceivesBothFacadesOnce) {
    isolation::expect_in_fresh_process([this] { install_and_use_the_facades(); });
}

void PipelineTest::install_and_use_the_facades() {
    auto pipeline = start();
    auto handle = install_trace_pipeline(pipeline);
    ASSERT_TRUE(handle);
    EXPECT_EQ(max_log_level(), LevelFilter::Trace);  // every record reaches the filter
    // The event threshold follows the filter from the start, unlike the record threshold above.
    EXPECT_EQ(max_event_level(), LevelFilter::Info);

    log_record(app_record(Level::Info, "[Setup] via the record facade"));
    log_record(app_record(Level::Debug, "[Setup] filtered"));
    std::vector<Field> fields = {Field::text("message", "via the event facade")};
    Metadata metadata{Level::Info, "event", "app", std::nullopt, std::nullopt, std::nullopt};
    dispatch_event(metadata, fields);
    // One record and one event pass; the Debug record gets through the open record threshold but
    // is stopped by the filter.
    EXPECT_EQ(console.take().size(), 2u);

    ASSERT_TRUE(reload_trace_filter(*handle, LevelFilter::Warn));
    // The pipeline is installed, so the reload also lowers the record threshold from Trace to the
    // new filter's level.
    EXPECT_EQ(max_log_level(), LevelFilter::Warn);
    EXPECT_EQ(max_event_level(), LevelFilter::Warn);

    // Setting the subscriber fails first, so the error names the subscriber and the logger is not
    // tried. That is why the logger is checked by itself below.
    auto second = install_trace_pipeline(start());
    ASSERT_FALSE(second);
    EXPECT_EQ(
        second.error().render(),
        "global tracing subscriber already set: a global default trace dispatcher has already been set");
    auto logger = set_logger(pipeline);
    ASSERT_FALSE(logger);
    EXPECT_EQ(logger.error().render(),
              "attempted to set a logger after the logging system was already initialized");
}

}  // namespace
}  // namespace norvane::trace
