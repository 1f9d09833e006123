/*
 * Checks the log cleaning against real files in a temporary folder. Each fixture test lays out a
 * small log tree, runs delete_log_files_in with a fixed retention in place of the settings, and
 * then looks at which files are left. Some tests also capture log records to check what was
 * reported, and a separate table test covers the mapping from setting to days.
 */
#include "src/app/init/log_housekeeping.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "src/app/init/init_test_support.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::init {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using logging::Level;
using platform::testing::TempDir;

// "<year>-<month>-<day>-<rest>.log" for the local day `days_ago` days back.
std::string dated(int days_ago, std::string_view rest = "0930") {
    // Steps back in units of 86400 seconds and then converts to local time, so file names carry
    // the local calendar day.
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // The formatted day takes 10 characters and a terminator, well within the 32 bytes.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf) + "-" + std::string(rest) + ".log";
}

// Stands in for the settings lookup with a fixed answer. When given, `asked` counts the lookups;
// it is a borrowed pointer, so the counter must outlive the run.
RetentionSource retention(std::optional<std::int64_t> days, int* asked = nullptr) {
    return [days, asked]() -> runtime::Task<std::optional<std::int64_t>> {
        if (asked) ++*asked;
        co_return days;
    };
}

TEST(LogRetentionTest, SettingToDays) {
    const std::pair<std::optional<std::int32_t>, std::optional<std::int64_t>> cases[] = {
        {std::nullopt, std::nullopt},
        {0, std::nullopt},
        {-1, std::nullopt},
        {1, 1},
        {2, 7},
        {3, 30},
        {4, 90},
        {5, std::nullopt},
    };
    for (const auto& [setting, days] : cases) EXPECT_EQ(log_retention_days(setting), days);
}

// Holds the folder paths only; neither "logs" nor "service" exists until a test writes into it.
// dir_ must stay the first member, since the other two are initialised from it in declaration
// order.
class LogHousekeepingTest : public ::testing::Test {
protected:
    TempDir dir_;
    fs::path logs_ = dir_.path() / "logs";
    fs::path service_ = logs_ / "service";

    void touch(const fs::path& p) { write_file(p, "log line\n"); }
    bool has(const fs::path& p) const { return fs::exists(p); }
};

TEST_F(LogHousekeepingTest, SnapshotsAlwaysGoDatedFilesByAge) {
    for (auto sub : {fs::path("temp"), fs::path("service") / "temp", fs::path("sidecar") / "temp"}) {
        touch(logs_ / sub / "snap.log");
    }
    touch(logs_ / "temp" / "upper.LOG");
    touch(logs_ / "temp" / "notes.txt");
    touch(logs_ / "temp" / ".log");
    touch(logs_ / dated(8));
    // Exactly 7 days old with a retention of 7: this file must stay, while its neighbour at 8 days
    // must go.
    touch(logs_ / dated(7));
    touch(logs_ / "latest.log");
    // Has the shape of a dated name, but month 13 is no valid date, so age cannot be judged and
    // the file stays.
    touch(logs_ / "2020-13-01-0930.log");
    touch(service_ / dated(8, "svc"));
    // Far past the retention, yet it stays: dated files are looked for directly in the application
    // and service folders, not in "sidecar".
    touch(logs_ / "sidecar" / dated(400));

    logging::RecordCapture capture;
    ASSERT_TRUE(run(delete_log_files_in(logs_, service_, retention(7))));
    for (auto sub : {fs::path("temp"), fs::path("service") / "temp", fs::path("sidecar") / "temp"}) {
        EXPECT_FALSE(has(logs_ / sub / "snap.log")) << sub;
    }
    EXPECT_TRUE(has(logs_ / "temp" / "upper.LOG"));
    EXPECT_TRUE(has(logs_ / "temp" / "notes.txt"));
    EXPECT_TRUE(has(logs_ / "temp" / ".log"));
    EXPECT_FALSE(has(logs_ / dated(8)));
    EXPECT_TRUE(has(logs_ / dated(7)));
    EXPECT_TRUE(has(logs_ / "latest.log"));
    EXPECT_TRUE(has(logs_ / "2020-13-01-0930.log"));
    EXPECT_FALSE(has(service_ / dated(8, "svc")));
    EXPECT_TRUE(has(logs_ / "sidecar" / dated(400)));

    auto debug = messages(capture, Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "[Setup] try to delete log files, day: 7"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "[Setup] delete log file: " + dated(8)), debug.end());
    // Names without a valid date are passed over quietly, without a warning or an error.
    EXPECT_TRUE(messages(capture, Level::Warn).empty());
    EXPECT_TRUE(messages(capture, Level::Error).empty());
}

TEST_F(LogHousekeepingTest, WithoutRetentionOnlySnapshotsGo) {
    touch(logs_ / "temp" / "snap.log");
    touch(logs_ / dated(1000));
    logging::RecordCapture capture;
    ASSERT_TRUE(run(delete_log_files_in(logs_, service_, retention(std::nullopt))));
    EXPECT_FALSE(has(logs_ / "temp" / "snap.log"));
    EXPECT_TRUE(has(logs_ / dated(1000)));
    for (const auto& m : messages(capture, Level::Debug))
        EXPECT_FALSE(m.starts_with("[Setup] try to delete"));
}

TEST_F(LogHousekeepingTest, NoFoldersNoWork) {
    int asked = 0;
    logging::RecordCapture capture;
    ASSERT_TRUE(run(delete_log_files_in(logs_, service_, retention(1, &asked))));
    // Zero lookups show that the pass returns before it asks for the retention when both folders
    // are absent.
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(LogHousekeepingTest, OnlyTheServiceFolder) {
    // Lies outside logs_, which is never created here, so just the service half of the pass runs.
    fs::path lone_service = dir_.path() / "elsewhere" / "service";
    touch(lone_service / dated(2));
    touch(lone_service / "temp" / "snap.log");
    ASSERT_TRUE(run(delete_log_files_in(logs_, lone_service, retention(1))));
    EXPECT_FALSE(has(lone_service / dated(2)));
    // Snapshot folders are derived from the application folder, so a "temp" below a separate
    // service folder is not visited.
    EXPECT_TRUE(has(lone_service / "temp" / "snap.log"));
}

TEST_F(LogHousekeepingTest, UnlistableSnapshotFolderEndsThePass) {
    // A plain file counts as present but cannot be listed as a directory, which forces the listing
    // failure.
    write_file(logs_ / "temp", "a file, not a folder");
    touch(logs_ / dated(30));
    auto s = run(delete_log_files_in(logs_, service_, retention(1)));
    ASSERT_FALSE(s);
    EXPECT_TRUE(
        s.error().render().starts_with("failed to read log snapshot directory " + (logs_ / "temp").string()))
        << s.error().render();
    // At 30 days against a retention of 1 this file would have gone, so its survival proves that
    // the pass stopped at the snapshots.
    EXPECT_TRUE(has(logs_ / dated(30)));
}

}  // namespace
}  // namespace norvane::init
