/*
 * Checks the tags, the form of a tagged record, the output before logging starts and the level
 * threshold. A RecordCapture makes records visible without a log file. The threshold and the
 * keeping of early records are shared by the process, so tests restore the threshold they change,
 * while replay_early_records ends the keeping for good.
 */
#include "libs/logging/log.hpp"

#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "libs/trace/dispatch.hpp"

namespace norvane::logging {
namespace {

TEST(LogType, TagsInOrder) {
    const char* expected[] = {"[Cmd]",       "[Core]",     "[Config]",   "[Setup]",     "[System]",
                              "[SysSignal]", "[Service]",  "[Hotkey]",   "[Window]",    "[Tray]",
                              "[Timer]",     "[Frontend]", "[Backup]",   "[File]",      "[Lightweight]",
                              "[Network]",   "[ProxMode]", "[Validate]", "[QuorvelRev]"};
    // Casts each index to LogType, so a tag out of step with the enum fails at its own number.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(log_type_text(static_cast<LogType>(i)), expected[i]) << i;
    }
}

TEST(LogTagged, RecordCarriesTargetAppAndTheTagBeforeTheText) {
    RecordCapture capture;
    NV_LOG_WARN(Core, "core {} stopped with {}", "pallow-mihomo", 2);
    auto records = capture.records();
    // Stops the test on a wrong count, before records[0] is read.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "app");
    EXPECT_EQ(records[0].message, "[Core] core pallow-mihomo stopped with 2");
}

TEST(LogTagged, BeforeLoggingStartsWarningsAndErrorsGoToStandardError) {
    if (trace::logger_installed()) GTEST_SKIP() << "logging was started by another test of this process";
    auto saved = trace::max_log_level();
    // With the threshold off, the two lines expected below can only come from the path to standard
    // error, which does not look at the threshold.
    trace::set_max_log_level(LevelFilter::Off);
    ::testing::internal::CaptureStderr();
    NV_LOG_ERROR(Setup, "Failed to build the application: {}", "cannot open the display");
    NV_LOG_WARN(Config, "using defaults");
    // Absent from the expected output: Info is less severe than Warn, so it is not written to
    // standard error.
    NV_LOG_INFO(Setup, "Initializing logger");
    std::string err = ::testing::internal::GetCapturedStderr();
    trace::set_max_log_level(saved);
    EXPECT_EQ(err,
              "ERROR [Setup] Failed to build the application: cannot open the display\n"
              "WARN [Config] using defaults\n");
}

// Counts how often it is formatted.
struct Costly {
    // A pointer, because format gets the object as const and the count has to reach the test's own
    // variable.
    int* formatted;
};

}  // namespace
}  // namespace norvane::logging

// A specialization of fmt::formatter cannot be declared inside namespace norvane, so the
// namespaces are closed before it and opened again after it. Parsing of the format text is
// inherited from the string_view formatter.
template <>
struct fmt::formatter<norvane::logging::Costly> : fmt::formatter<std::string_view> {
    auto format(const norvane::logging::Costly& c, fmt::format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<std::string_view>::format("costly", ctx);
    }
};

namespace norvane::logging {
namespace {

TEST(LogTagged, MessageBelowTheThresholdIsNeitherFormattedNorEmitted) {
    // Before logging starts every record is kept for the file; the threshold
    // counts from the start on.
    replay_early_records();
    auto saved = trace::max_log_level();
    trace::set_max_log_level(LevelFilter::Info);
    int formatted = 0;
    NV_LOG_DEBUG(Core, "{}", Costly{&formatted});
    // Still 0 because the macro puts the fmt::format call inside its enabled check, so the
    // arguments are not formatted for a rejected level.
    EXPECT_EQ(formatted, 0);
    EXPECT_FALSE(enabled(Level::Debug));
    EXPECT_TRUE(enabled(Level::Info));
    {
        RecordCapture capture;  // a capture sees every level
        NV_LOG_DEBUG(Core, "{}", Costly{&formatted});
        EXPECT_EQ(formatted, 1);
        EXPECT_EQ(capture.records().size(), 1u);
    }
    trace::set_max_log_level(saved);
}

}  // namespace
}  // namespace norvane::logging
