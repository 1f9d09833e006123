/*
 * Checks the automatic backups from the settings up to the running scheduler. The first two tests
 * call the pure helpers for settings and file names; the rest use a fixture that seeds a home
 * folder and inspects the backup folder inside it. Time is steered through the manager's Timing: a
 * hand-moved clock for the spacing, a shortened hour for the schedule. A skipped backup also
 * returns success, so the tests count log records or files to tell a skip from a real backup.
 */
#include "src/core/auto_backup/auto_backup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "libs/logging/capture.hpp"
#include "src/core/backup/testing/backup_home.hpp"

namespace norvane::auto_backup {
namespace {

using namespace backup::testing;
using namespace std::chrono_literals;

TEST(AutoBackupSettings, ValuesAreClampedAndDefaulted) {
    struct Case {
        std::optional<std::uint64_t> hours;
        std::optional<bool> schedule, on_change;
        AutoBackupSettings expected;
    };
    // Unset values take the defaults 24, off and on, while hours out of range move to the nearest
    // bound: 0 becomes 1 and 1000 becomes 168.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {24, false, true}},
        {0, true, false, {1, true, false}},
        {1000, false, true, {168, false, true}},
        {168, true, true, {168, true, true}},
        {5, std::nullopt, false, {5, false, false}},
    };
    for (const auto& c : cases) {
        config::IPallow doc;
        doc.auto_backup_interval_hours = c.hours;
        doc.enable_auto_backup_schedule = c.schedule;
        doc.auto_backup_on_change = c.on_change;
        // 999 only labels the case with unset hours in a failure message.
        EXPECT_EQ(auto_backup_settings_from(doc), c.expected) << c.hours.value_or(999);
    }
}

TEST(AutoBackupFileName, ReasonWordBeforeTheExtension) {
    EXPECT_EQ(auto_backup_file_name("linux-backup-2025-01-31_13-05-09.zip", AutoBackupReason::Scheduled),
              "linux-backup-2025-01-31_13-05-09-auto-scheduled.zip");
    // Only the last extension is split off, so the dot inside "a.b" stays in the stem.
    EXPECT_EQ(auto_backup_file_name("a.b.zip", AutoBackupReason::GlobalMerge), "a.b-auto-merge.zip");
    // Without an extension the reason goes at the very end.
    EXPECT_EQ(auto_backup_file_name("plain", AutoBackupReason::GlobalScript), "plain-auto-script");
}

class AutoBackupTest : public ::testing::Test {
protected:
    void SetUp() override { seed_home(); }
    fs::path folder() const { return home() / "norvane-backup"; }

    // `count` automatic backups one minute apart, oldest first, plus the given others.
    void fill(int count) {
        fs::create_directories(folder());
        // Starting ten hours back keeps even the last filled file older than anything a test
        // writes itself, so age decides what is pruned first.
        auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
        for (int i = 0; i < count; ++i) {
            // Counting from 100 keeps the number at three digits, so the names sort in order of
            // age.
            auto p = folder() / ("linux-backup-old" + std::to_string(100 + i) + "-auto-scheduled.zip");
            write_file(p, "z");
            fs::last_write_time(p, base + std::chrono::minutes(i));
        }
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // Directory order is unspecified, hence the sort. Subfolders are listed too and count in
        // the totals.
        for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(AutoBackupTest, PruneKeepsTheNewestTwentyAndLeavesOtherFiles) {
    fill(25);
    write_file(folder() / "manual-1.zip", "m");
    write_file(folder() / "manual-2.zip", "m");
    write_file(folder() / "notes-auto-.txt", "counts as automatic");
    // A folder that carries the marker in its name must be neither counted nor removed.
    fs::create_directories(folder() / "folder-auto-x");
    ASSERT_TRUE(prune_auto_backups_in(folder()));
    auto left = names();
    // The 25 filled files and the text file make 26 automatic ones, of which 20 stay; the two
    // manual archives and the folder are the other three.
    EXPECT_EQ(left.size(), 20u + 3u);
    // The six oldest automatic ones went; the text file is the newest.
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(
            fs::exists(folder() / ("linux-backup-old" + std::to_string(100 + i) + "-auto-scheduled.zip")));
    EXPECT_TRUE(fs::exists(folder() / "notes-auto-.txt"));
    EXPECT_TRUE(fs::exists(folder() / "manual-1.zip"));
    EXPECT_TRUE(fs::is_directory(folder() / "folder-auto-x"));
}

TEST_F(AutoBackupTest, ChangeBackupsFollowTheSettingAndTheSpacing) {
    // The clock function holds a shared pointer, so every copy of it reads the same counter of
    // seconds and the test can move time by adding to it.
    auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    AutoBackupManager::Timing timing;
    timing.now = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
    AutoBackupManager manager(timing);
    logging::RecordCapture capture;
    auto created = [&] {
        int n = 0;
        for (const auto& r : capture.records())
            n += r.message.find("Auto backup created") != std::string::npos;
        return n;
    };

    fill(25);
    write_file(folder() / "manual.zip", "m");
    ASSERT_TRUE(run(manager.run_auto_backup(AutoBackupReason::GlobalMerge)));
    EXPECT_EQ(created(), 1);
    int autos = 0, merges = 0;
    for (const auto& n : names()) {
        autos += n.find("-auto-") != std::string::npos;
        merges += n.ends_with("-auto-merge.zip");
    }
    // The new backup makes 26 automatic files, and pruning after it brings them back to 20 with
    // the new one among them.
    EXPECT_EQ(autos, 20);
    EXPECT_EQ(merges, 1);
    EXPECT_TRUE(fs::exists(folder() / "manual.zip"));

    *now += 10;
    // Ten seconds after the first backup is too soon: the call succeeds but the count stays at 1.
    ASSERT_TRUE(run(manager.run_auto_backup(AutoBackupReason::GlobalScript)));
    EXPECT_EQ(created(), 1);
    *now += 50;
    // Now exactly 60 seconds have passed, which is already enough.
    ASSERT_TRUE(run(manager.run_auto_backup(AutoBackupReason::GlobalScript)));
    EXPECT_EQ(created(), 2);

    *now += 600;
    // The extra 600 seconds rule out the spacing, so only the settings can cause the next two
    // skips.
    ASSERT_TRUE(run(manager.run_auto_backup(AutoBackupReason::Scheduled)));  // schedule off
    manager.apply_settings({24, false, false});
    ASSERT_TRUE(run(manager.run_auto_backup(AutoBackupReason::GlobalMerge)));  // on-change off
    EXPECT_EQ(created(), 2);
    EXPECT_FALSE(manager.scheduler_started());
}

TEST_F(AutoBackupTest, AFailedBackupDoesNotStartTheSpacing) {
    AutoBackupManager manager;
    // The archive requires config.yaml, so removing it makes the backup fail.
    fs::remove(home() / "config.yaml");
    logging::RecordCapture capture;
    EXPECT_FALSE(run(manager.run_auto_backup(AutoBackupReason::GlobalMerge)));
    seed_home();
    EXPECT_TRUE(run(manager.run_auto_backup(AutoBackupReason::GlobalMerge)));
    // Had the failed attempt started the spacing, the second call would have been skipped and
    // still returned success; the one file shows that it ran.
    EXPECT_EQ(names().size(), 1u);
}

TEST_F(AutoBackupTest, TheSchedulerRunsAfterAFullIntervalAndEachRefreshRestartsIt) {
    AutoBackupManager::Timing timing;
    // An interval of 1 hour in the settings now lasts 300 ms, while the spacing keeps its default
    // of 60 seconds.
    timing.hour = 300ms;
    AutoBackupManager manager(timing);
    auto autos = [&] {
        // The folder appears only with the first backup, and iterating a missing one would throw.
        if (!fs::exists(folder())) return 0;
        int n = 0;
        for (const auto& e : fs::directory_iterator(folder()))
            n += e.path().filename().string().find("-auto-scheduled") != std::string::npos;
        return n;
    };
    manager.apply_settings({1, true, true});
    EXPECT_TRUE(manager.scheduler_started());
    // Refreshes well inside the interval keep pushing the backup back.
    auto start = std::chrono::steady_clock::now();
    // 600 ms cover two whole intervals, so a countdown that was not restarted every 20 ms would
    // have produced a backup by now.
    while (std::chrono::steady_clock::now() - start < 600ms) {
        manager.apply_settings({1, true, true});
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(autos(), 0);
    // The wait ends at the first backup; five seconds is only the limit for a slow machine.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (autos() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(autos(), 1);
    manager.close();
}

}  // namespace
}  // namespace norvane::auto_backup
