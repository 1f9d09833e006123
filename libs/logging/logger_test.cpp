/*
 * Tests settings_log_level and LoggerHandle on private instances, so nothing is installed for the
 * whole process. The fixture supplies options with a stubbed environment and silent console, plus
 * a temporary folder that receives real log files. Most cases bring a logger up in the program's
 * start order, push lines into both logs, flush, and then read the files back. Where a failure or
 * the order of calls matters, fake writers that record their calls replace the files, and the
 * fault case captures records instead of reading a file.
 */
#include "libs/logging/logger.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "libs/logging/capture.hpp"
#include "libs/trace/test_support.hpp"

namespace norvane::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trace::testing::FakeWriterState;
using trace::testing::read_file;
using trace::testing::TempFolder;

// A separate copy of the message, so rewording it in the logger makes BeforeInitialisation fail.
constexpr std::string_view kNoPipeline = "failed to get tracing pipeline, make sure it init";

TEST(SettingsLogLevel, WordsOfTheSettings) {
    struct Case {
        std::optional<std::string_view> text;
        LevelFilter level;
    };
    // Covers mixed case, the unset value and the fallback: "off", "verbose" and the empty text all
    // come out as Info.
    const Case cases[] = {
        {std::nullopt, LevelFilter::Info}, {"SILENT", LevelFilter::Off},  {"silent", LevelFilter::Off},
        {"error", LevelFilter::Error},     {"Warn", LevelFilter::Warn},   {"info", LevelFilter::Info},
        {"DEBUG", LevelFilter::Debug},     {"trace", LevelFilter::Trace}, {"off", LevelFilter::Info},
        {"verbose", LevelFilter::Info},    {"", LevelFilter::Info},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_log_level(c.text), c.level) << c.text.value_or("<unset>");
}

class LoggerTest : public ::testing::Test {
protected:
    LoggerOptions options(std::optional<std::string> variable = std::nullopt) {
        LoggerOptions o;
        // Without this the first test would claim the process-wide destination and affect the
        // others in this binary.
        o.install_globally = false;
        // Zero makes log_panic skip its sleep, although the tests call it with the default pause.
        o.fault_pause = 0ms;
        // Replaces the real environment, so a filter variable set on the machine cannot change the
        // level under test.
        o.pipeline.read_env = [variable](const char*) { return variable; };
        o.pipeline.console = [](std::string_view) {};
        o.pipeline.errors = [](std::string_view) {};
        o.pipeline.timings = trace::WriterTimings{30ms, 5ms, 2s};
        return o;
    }

    LoggerConfig config(LevelFilter level = LevelFilter::Info) const {
        return LoggerConfig{level, logs(), logs() / "sidecar", kDefaultMaxSizeKib, kDefaultMaxCount};
    }

    fs::path logs() const { return dir.path() / "logs"; }

    // The start-up order: init, apply, core-output writer.
    void start(LoggerHandle& logger, LevelFilter level = LevelFilter::Info) {
        ASSERT_TRUE(logger.init_logger(config(level)));
        logger.apply_logger_config(config(level));
        ASSERT_TRUE(logger.build_file_logger(logger.build_log_file_spec(LogKind::CoreOutput)));
    }

    TempFolder dir;
};

TEST_F(LoggerTest, BeforeInitialisation) {
    LoggerHandle logger(options());
    EXPECT_EQ(logger.reload_log_level(LevelFilter::Debug).error().render(), kNoPipeline);
    // Fails for want of a pipeline, yet stores 1 KiB and 2 files first; the specs below therefore
    // show 1024 bytes and a count of 2.
    auto rotation = logger.reconfigure_log_rotation(1, 2);
    ASSERT_FALSE(rotation);
    EXPECT_EQ(rotation.error().render(), kNoPipeline);
    // The limits are kept all the same.
    EXPECT_EQ(logger.build_log_file_spec(LogKind::Application).max_size_bytes(), 1024u);
    EXPECT_EQ(logger.build_log_file_spec(LogKind::CoreOutput).max_count, 2u);
    EXPECT_EQ(logger.build_log_file_spec(LogKind::Application).folder, fs::path());
    logger.write_sidecar_log(Level::Error, "dropped");
    logger.flush_logger();
    // Neither the dropped line nor the flush may create the folder.
    EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(LoggerTest, FileSpecsOfTheTwoLogs) {
    LoggerHandle logger(options());
    logger.apply_logger_config(config());
    auto app = logger.build_log_file_spec(LogKind::Application);
    EXPECT_EQ(app.current_path(), logs() / "latest.log");
    EXPECT_EQ(app.layout, trace::LineLayout::Full);
    // The default 128 KiB times 1024 is 131072 bytes.
    EXPECT_EQ(app.max_size_bytes(), 131072u);
    EXPECT_EQ(app.max_count, 8u);
    // build_log_file_spec does not set the buffer size or flush interval, so these two checks pin
    // the defaults of LogFileSpec.
    EXPECT_EQ(app.buffer_bytes, 64u * 1024);
    EXPECT_EQ(app.flush_interval, 500ms);
    auto core = logger.build_log_file_spec(LogKind::CoreOutput);
    EXPECT_EQ(core.current_path(), logs() / "sidecar" / "sidecar_latest.log");
    EXPECT_EQ(core.layout, trace::LineLayout::Bare);
    EXPECT_EQ(core.threshold, LevelFilter::Trace);

    // Later calls change the limits only.
    logger.apply_logger_config(LoggerConfig{LevelFilter::Info, "/elsewhere", "/elsewhere/sidecar", 64, 3});
    app = logger.build_log_file_spec(LogKind::Application);
    // The folder from the first call stays although "/elsewhere" was passed, while the limits
    // become 64 and 3.
    EXPECT_EQ(app.folder, logs());
    EXPECT_EQ(app.max_size_kib, 64u);
    EXPECT_EQ(app.max_count, 3u);
}

TEST_F(LoggerTest, FilterVariableWordOverridesTheSettingsLevel) {
    struct Case {
        std::optional<std::string> variable;
        LevelFilter settings;
        LevelFilter chosen;
    };
    // Padding and case around a level word are accepted. A directive such as "app=debug" or an
    // unknown word leaves the settings level, even when that is Off.
    const Case cases[] = {
        {" DEBUG ", LevelFilter::Info, LevelFilter::Debug},
        {"app=debug", LevelFilter::Info, LevelFilter::Info},
        {"verbose", LevelFilter::Warn, LevelFilter::Warn},
        {std::nullopt, LevelFilter::Off, LevelFilter::Off},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one logger's files away from the next.
        TempFolder folder;
        LoggerHandle logger(options(c.variable));
        ASSERT_TRUE(logger.init_logger(
            LoggerConfig{c.settings, folder.path() / "logs", folder.path() / "s", 128, 8}));
        EXPECT_EQ(logger.pipeline()->chosen_level(), c.chosen) << c.variable.value_or("<unset>");
    }
}

TEST_F(LoggerTest, BothLogsReachTheirFilesOnFlush) {
    LoggerHandle logger(options());
    start(logger);
    // Logged on the pipeline object directly, because a private logger is not the destination of
    // the logging macros.
    logger.pipeline()->log(
        trace::LogRecord{Level::Warn, "app", "src/x.cpp", "src/x.cpp", 1, "[Core] core exited"});
    logger.write_sidecar_log(Level::Error, "time=\"now\" level=error msg=\"listen failed\"");
    logger.flush_logger();
    std::string app = read_file(logs() / "latest.log");
    // The 23 characters in brackets are a timestamp shaped like "2025-01-01 00:00:00.000". The
    // application line also carries its level; the core-output line below has the timestamp alone.
    EXPECT_TRUE(std::regex_match(app, std::regex(R"(\[[-0-9 :.]{23}\] WARN \[Core\] core exited\n)"))) << app;
    std::string core = read_file(logs() / "sidecar" / "sidecar_latest.log");
    EXPECT_TRUE(std::regex_match(
        core, std::regex(R"(\[[-0-9 :.]{23}\] time="now" level=error msg="listen failed"\n)")))
        << core;
}

TEST_F(LoggerTest, ReloadChangesTheLevel) {
    LoggerHandle logger(options());
    start(logger);
    // The check before the reload proves that the later pass comes from the reload and not from
    // the starting level.
    EXPECT_FALSE(logger.pipeline()->passes_filter("app", Level::Debug));
    ASSERT_TRUE(logger.reload_log_level(LevelFilter::Debug));
    EXPECT_TRUE(logger.pipeline()->passes_filter("app", Level::Debug));
}

TEST_F(LoggerTest, RotationChangeAppliesToBothLogs) {
    LoggerHandle logger(options());
    start(logger);
    ASSERT_TRUE(logger.reconfigure_log_rotation(1, 8));
    // Three lines of 600 characters make at least 1800 bytes, past the 1 KiB limit just set, so
    // both logs have to rotate at least once.
    std::string line(600, 'x');
    for (int i = 0; i < 3; ++i) {
        logger.pipeline()->log(trace::LogRecord{Level::Info, "app", "", "", 0, line});
        logger.write_sidecar_log(Level::Error, line);
    }
    logger.flush_logger();
    auto rotated = [](const fs::path& folder, std::string_view base) {
        trace::LogFileSpec file_spec;
        // The base name decides which names count as rotated files: empty for the application log,
        // "sidecar" for the other.
        file_spec.base_name = base;
        int n = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (trace::parse_rotated_name(file_spec, entry.path().filename().string())) ++n;
        }
        return n;
    };
    EXPECT_GE(rotated(logs(), ""), 1);
    EXPECT_GE(rotated(logs() / "sidecar", "sidecar"), 1);
}

TEST_F(LoggerTest, FailedWriterResetLeavesTheCoreOutputWriterAlone) {
    // Declared before the logger, so it is still there for the factory, which captures it by
    // reference, as long as the logger exists. The key is the base name: "" for the application
    // log and "sidecar" for the core output.
    std::map<std::string, std::shared_ptr<FakeWriterState>> states;
    auto o = options();
    o.pipeline.make_file_writer =
        [&](const trace::LogFileSpec& file_spec) -> Result<std::unique_ptr<trace::LogFileWriter>> {
        auto& state = states[file_spec.base_name];
        state = std::make_shared<FakeWriterState>();
        return std::unique_ptr<trace::LogFileWriter>(std::make_unique<trace::testing::FakeWriter>(state));
    };
    LoggerHandle logger(o);
    start(logger);
    states[""]->reset_failure = "log folder is gone";
    auto result = logger.reconfigure_log_rotation(16, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "failed to reset log writer: log folder is gone");
    // An empty call list shows that reconfigure_log_rotation returned before reaching
    // build_file_logger: not even a flush took place.
    EXPECT_TRUE(states["sidecar"]->snapshot().empty());

    // With the failure cleared, the same call now gets through to the second writer.
    states[""]->reset_failure.reset();
    ASSERT_TRUE(logger.reconfigure_log_rotation(16, 2));
    // The installed core-output writer is flushed and reconfigured in place.
    EXPECT_EQ(states["sidecar"]->snapshot(), (std::vector<std::string>{"flush", "reset"}));
}

TEST_F(LoggerTest, CoreOutputFolderThatIsAFileGivesNoWriter) {
    LoggerHandle logger(options());
    // Run first so that the logs folder exists; otherwise the plain file on the next line could
    // not be created.
    ASSERT_TRUE(logger.init_logger(config()));
    // The temporary stream closes at the end of the statement, leaving a file where the writer
    // needs a folder.
    std::ofstream(logs() / "sidecar") << "a file";
    auto result = logger.build_file_logger(logger.build_log_file_spec(LogKind::CoreOutput));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().render().find("is not a folder"), std::string::npos);
    // The failed build installed no writer, so the line is dropped and the flush has no
    // core-output log to handle.
    logger.write_sidecar_log(Level::Error, "dropped");
    logger.flush_logger();
}

TEST_F(LoggerTest, FaultIsLoggedWithTheSystemTag) {
    LoggerHandle logger(options());
    // Receives what log_panic sends through the logging facade. The logger here was never
    // initialised, so its flush does nothing.
    RecordCapture capture;
    logger.log_panic(std::nullopt, "src/feat/window.cpp:88");
    logger.log_panic("index out of range", "task");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].target, "app");
    // The missing payload is replaced by the fixed text, and the "[System]" tag becomes part of
    // the message itself.
    EXPECT_EQ(records[0].message, "[System] Panic occurred at src/feat/window.cpp:88: Unknown panic payload");
    EXPECT_EQ(records[1].message, "[System] Panic occurred at task: index out of range");
}

}  // namespace
}  // namespace norvane::logging
