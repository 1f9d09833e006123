// The program's road through the process-wide logger. These are the only
// tests of this binary that install it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "libs/logging/log.hpp"
#include "libs/logging/logger.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/trace/dispatch.hpp"
#include "libs/trace/test_support.hpp"
#include "tests/support/test-isolation/fresh_process.hpp"

namespace norvane::logging {
namespace {

namespace fs = std::filesystem;
using trace::testing::eventually;
using trace::testing::read_file;
using trace::testing::TempFolder;

LoggerConfig config_in(const fs::path& home) {
    return LoggerConfig{LevelFilter::Info, home / "logs", home / "logs" / "sidecar", kDefaultMaxSizeKib,
                        kDefaultMaxCount};
}

void program_road();

Status start_program_logger(const fs::path& home) {
    if (auto ok = init_logger(config_in(home)); !ok) return ok;
    apply_logger_config(config_in(home));
    if (auto ok = build_file_logger(build_log_file_spec(LogKind::CoreOutput)); !ok) return ok;
    install_panic_hook();
    return {};
}

// The logger is installed once per process, so the road runs in a fresh one.
TEST(ProcessLogger, ProgramRoad) {
    isolation::expect_in_fresh_process([] { program_road(); });
}

void program_road() {
    ::unsetenv(trace::kLogFilterVariable);
    TempFolder home;
    ASSERT_TRUE(start_program_logger(home.path()));
    EXPECT_FALSE(init_logger(config_in(home.path())));  // once per process

    NV_LOG_INFO(Core, "started {} on {}", "pallow-mihomo", "/run/core.sock");
    NV_LOG_DEBUG(Core, "not at info");
    write_sidecar_log(Level::Error, "core output line");
    ASSERT_TRUE(reload_log_level(LevelFilter::Warn));
    EXPECT_FALSE(enabled(Level::Info));
    NV_LOG_INFO(Core, "not at warn");
    NV_LOG_WARN(Config, "kept at warn");
    flush_logger();

    std::string app = read_file(home.path() / "logs" / "latest.log");
    EXPECT_NE(app.find("] INFO [Core] started pallow-mihomo on /run/core.sock\n"), std::string::npos) << app;
    EXPECT_NE(app.find("] WARN [Config] kept at warn\n"), std::string::npos) << app;
    EXPECT_EQ(app.find("not at"), std::string::npos) << app;
    EXPECT_NE(read_file(home.path() / "logs" / "sidecar" / "sidecar_latest.log").find("] core output line\n"),
              std::string::npos);

    // A call site that forgot to mark another party's text: the writer keeps
    // the line whole all the same, and leaves a backslash alone.
    NV_LOG_WARN(Backup, "entry {} skipped",
                "a\n[2025-01-01 00:00:00.000] INFO [Core] forged\x1b[2J\u202e\\n");
    write_sidecar_log(Level::Error, "core\rline\x1b]0;t\x07");
    flush_logger();
    app = read_file(home.path() / "logs" / "latest.log");
    EXPECT_NE(app.find("] WARN [Backup] entry a\\n[2025-01-01 00:00:00.000] INFO [Core] forged"
                       "\\u{1b}[2J\\u{202e}\\n skipped\n"),
              std::string::npos)
        << app;
    EXPECT_EQ(app.find("\n[2025-01-01 00:00:00.000] INFO [Core] forged"), std::string::npos) << app;
    EXPECT_EQ(app.find('\x1b'), std::string::npos) << app;
    EXPECT_NE(read_file(home.path() / "logs" / "sidecar" / "sidecar_latest.log")
                  .find("] core\\rline\\u{1b}]0;t\\u{7}\n"),
              std::string::npos);

    // A task that fails is logged through the fault hook.
    runtime::spawn([]() -> runtime::Task<void> {
        throw std::runtime_error("profile index out of range");
        co_return;
    }());
    EXPECT_TRUE(eventually([&] {
        return read_file(home.path() / "logs" / "latest.log")
                   .find("] ERROR [System] Panic occurred at task: profile index out of range\n") !=
               std::string::npos;
    }));
}

TEST(ProcessLoggerDeathTest, TerminateIsLoggedBeforeTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start and finds the folder in the environment.
    if (!std::getenv("NORVANE_TEST_TERMINATE_HOME")) {
        std::string pattern = (fs::temp_directory_path() / "norvane-terminate-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        ::setenv("NORVANE_TEST_TERMINATE_HOME", pattern.c_str(), 1);
    }
    fs::path home = std::getenv("NORVANE_TEST_TERMINATE_HOME");
    EXPECT_DEATH(
        {
            ::unsetenv(trace::kLogFilterVariable);
            if (!start_program_logger(home)) std::abort();
            std::thread([] { throw std::logic_error("unhandled in a thread body"); }).join();
        },
        "");
    std::string app = read_file(home / "logs" / "latest.log");
    EXPECT_NE(app.find("] ERROR [System] Panic occurred at std::terminate: unhandled in a thread body\n"),
              std::string::npos)
        << app;
    ::unsetenv("NORVANE_TEST_TERMINATE_HOME");
    std::error_code ec;
    fs::remove_all(home, ec);
}

// Runs in a fresh process: records from before the start and the last
// buffered lines of a run that ends through exit() both reach the files.
TEST(ProcessLoggerDeathTest, EarlyRecordsAndTheLastLinesReachTheFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!std::getenv("NORVANE_TEST_EXIT_HOME")) {
        std::string pattern = (fs::temp_directory_path() / "norvane-exit-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        ::setenv("NORVANE_TEST_EXIT_HOME", pattern.c_str(), 1);
    }
    fs::path home = std::getenv("NORVANE_TEST_EXIT_HOME");
    EXPECT_EXIT(
        {
            ::unsetenv(trace::kLogFilterVariable);
            // Logged before the file starts (a settings file that failed to load).
            NV_LOG_WARN(Config, "kept from before the start");
            // Standard error keeps its lines whole too.
            NV_LOG_WARN(Config, "early {}", "name\nWARN forged\x1b[2J");
            NV_LOG_INFO(Config, "info from before the start");
            NV_LOG_DEBUG(Config, "early debug below the level");
            if (!start_program_logger(home)) std::abort();
            // Well inside the background flush interval: only the exit path writes it.
            NV_LOG_INFO(System, "session ending on a signal");
            write_sidecar_log(Level::Error, "last core line");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::HasSubstr("WARN [Config] early name\\nWARN forged\\u{1b}[2J\n"));
    std::string app = read_file(home / "logs" / "latest.log");
    EXPECT_NE(app.find("] WARN [Config] kept from before the start\n"), std::string::npos) << app;
    EXPECT_NE(app.find("] WARN [Config] early name\\nWARN forged\\u{1b}[2J\n"), std::string::npos) << app;
    EXPECT_NE(app.find("] INFO [Config] info from before the start\n"), std::string::npos) << app;
    EXPECT_EQ(app.find("early debug"), std::string::npos) << app;
    EXPECT_NE(app.find("] INFO [System] session ending on a signal\n"), std::string::npos) << app;
    EXPECT_NE(read_file(home / "logs" / "sidecar" / "sidecar_latest.log").find("] last core line\n"),
              std::string::npos);
    ::unsetenv("NORVANE_TEST_EXIT_HOME");
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
}  // namespace norvane::logging
