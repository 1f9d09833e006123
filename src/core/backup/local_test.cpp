/*
 * Checks the backup folder operations against real files, and the name check and time format as
 * plain functions. The fixture seeds a home before each test; the tests then write files, run a
 * task to its end through run() and compare both the result and what is left on disk. Error
 * messages are compared word for word, so rewording one in the code breaks a test here.
 */
#include "src/core/backup/local.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/core/backup/testing/backup_home.hpp"
#include "src/core/backup/testing/zip_reader.hpp"

namespace norvane::backup {
namespace {

using namespace testing;

// folder() spells the location out instead of asking dirs::local_backup_dir(), so moving the
// backup folder makes these tests fail. It only builds the path and creates nothing.
class LocalBackupTest : public ::testing::Test {
protected:
    void SetUp() override { seed_home(); }
    fs::path folder() const { return home() / "norvane-backup"; }
};

TEST(BackupFileName, OnlyOnePlainComponentIsAccepted) {
    // Backslash and colon are refused on Linux too, although they are ordinary file name
    // characters there.
    for (const char* bad : {"", ".", "..", "../x.zip", "..\\..\\x.zip", "a/b.zip", "C:x.zip", "/abs.zip"})
        EXPECT_EQ(check_backup_file_name(bad).error().message(), "Invalid backup file name") << bad;
    for (const char* good : {"linux-backup-2025-01-31_13-05-09.zip", "..zip", "a..b", "名前.zip"})
        EXPECT_TRUE(check_backup_file_name(good)) << good;
}

TEST(BackupTimes, Rfc3339WithTheShortestExactFraction) {
    EXPECT_EQ(rfc3339_utc(1738299909, 0), "2025-01-31T05:05:09+00:00");
    EXPECT_EQ(rfc3339_utc(1738299909, 123000000), "2025-01-31T05:05:09.123+00:00");
    EXPECT_EQ(rfc3339_utc(1738299909, 123456000), "2025-01-31T05:05:09.123456+00:00");
    // 123456700 is no multiple of 1000, so all nine digits stay, the trailing zeros included.
    EXPECT_EQ(rfc3339_utc(1738299909, 123456700), "2025-01-31T05:05:09.123456700+00:00");
}

TEST_F(LocalBackupTest, CreateWritesAPrivateArchiveAndLeavesNoTemporaryFiles) {
    ASSERT_TRUE(run(create_local_backup()));
    auto listed = run(list_local_backup());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const auto& file = listed->front();
    EXPECT_TRUE(file.filename.starts_with("linux-backup-"));
    EXPECT_EQ(file.path, (folder() / file.filename).string());
    EXPECT_EQ(file.content_length, fs::file_size(folder() / file.filename));
    EXPECT_TRUE(file.last_modified.ends_with("+00:00"));
    struct stat st {};
    ASSERT_EQ(::stat((folder() / file.filename).c_str(), &st), 0);
    // The mask strips the file type bits that st_mode also holds, leaving owner read and write
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_zip(folder() / file.filename).size(), 6u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LocalBackupTest, ListsRegularFilesNewestNameFirst) {
    write_file(folder() / "linux-backup-2025-01-31_13-05-09.zip", "a");
    write_file(folder() / "linux-backup-2025-02-01_08-00-00.zip", "b");
    write_file(folder() / "notes.txt", "c");
    fs::create_directories(folder() / "sub.zip");
    // The link leads to a regular file, so a listing that used stat instead of lstat would show it
    // and fail here.
    fs::create_symlink(folder() / "notes.txt", folder() / "link.zip");
    auto listed = run(list_local_backup());
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& f : *listed) names.push_back(f.filename);
    // "notes.txt" is listed because no extension is required, and comes first because "n" sorts
    // above "l" in descending order.
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "linux-backup-2025-02-01_08-00-00.zip",
                                               "linux-backup-2025-01-31_13-05-09.zip"}));
}

TEST_F(LocalBackupTest, DeleteRemovesAFileAndAcceptsAMissingOne) {
    write_file(folder() / "a.zip", "a");
    EXPECT_TRUE(run(delete_local_backup("a.zip")));
    EXPECT_FALSE(fs::exists(folder() / "a.zip"));
    EXPECT_TRUE(run(delete_local_backup("a.zip")));
    // Lies one level above the backup folder, exactly where "../keep.zip" would lead if the name
    // check let it through.
    write_file(home() / "keep.zip", "k");
    EXPECT_EQ(run(delete_local_backup("..\\keep.zip")).error().message(), "Invalid backup file name");
    EXPECT_EQ(run(delete_local_backup("../keep.zip")).error().message(), "Invalid backup file name");
    EXPECT_TRUE(fs::exists(home() / "keep.zip"));
}

TEST_F(LocalBackupTest, ImportChecksTheSourceAndNeverOverwrites) {
    fs::path outside = HomeEnvironment::root() / "outside";
    // This folder lies outside the home, so the test clears it itself to start from known
    // contents.
    fs::remove_all(outside);
    write_file(outside / "Backup.ZIP", "zip bytes");
    write_file(outside / "backup.tar", "tar");
    write_file(outside / ".zip", "dot");
    fs::create_directories(outside / "folder.zip");

    struct Case {
        fs::path source;
        std::string error;
    };
    // The order of the checks shows here: "folder.zip" has a valid extension but fails as no
    // regular file, while "backup.tar" gets past that test and fails on its extension.
    const Case refused[] = {
        {outside / "missing.zip", "Backup file not found: " + (outside / "missing.zip").string()},
        {outside / "folder.zip", "Backup path is not a file: " + (outside / "folder.zip").string()},
        {outside / "backup.tar", "Only .zip backup files are supported"},
        {outside / ".zip", "Only .zip backup files are supported"},
    };
    for (const auto& c : refused) {
        auto r = run(import_local_backup(c.source.string()));
        // Has to stop the test, not just record a failure: a successful result has no error to
        // read on the next line.
        ASSERT_FALSE(r) << c.source;
        EXPECT_EQ(r.error().message(), c.error);
    }

    auto imported = run(import_local_backup((outside / "Backup.ZIP").string()));
    ASSERT_TRUE(imported) << imported.error().render();
    EXPECT_EQ(*imported, "Backup.ZIP");
    EXPECT_EQ(read_file(folder() / "Backup.ZIP"), "zip bytes");

    // The source gets new bytes, so that an overwrite would show in the folder's copy; with equal
    // bytes it would go unnoticed.
    write_file(outside / "Backup.ZIP", "other bytes");
    auto again = run(import_local_backup((outside / "Backup.ZIP").string()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Backup file already exists: Backup.ZIP");
    EXPECT_EQ(read_file(folder() / "Backup.ZIP"), "zip bytes");

    // Source and target are the same path here, which returns the name before the check that
    // refused the import above.
    auto itself = run(import_local_backup((folder() / "Backup.ZIP").string()));
    ASSERT_TRUE(itself);
    EXPECT_EQ(*itself, "Backup.ZIP");
}

TEST_F(LocalBackupTest, ExportCreatesTheFolderAndReplacesTheTarget) {
    write_file(folder() / "a.zip", "archive");
    fs::path target = HomeEnvironment::root() / "export" / "deep" / "copy.zip";
    // Removes what an earlier run may have left, so the export has to create both missing folder
    // levels.
    fs::remove_all(HomeEnvironment::root() / "export");
    ASSERT_TRUE(run(export_local_backup("a.zip", target.string())));
    EXPECT_EQ(read_file(target), "archive");
    // Unlike an import, an export replaces an existing target; the changed bytes prove the second
    // copy took place.
    write_file(folder() / "a.zip", "newer");
    ASSERT_TRUE(run(export_local_backup("a.zip", target.string())));
    EXPECT_EQ(read_file(target), "newer");

    EXPECT_EQ(run(export_local_backup("missing.zip", target.string())).error().message(),
              "Backup file not found: missing.zip");
    EXPECT_EQ(run(export_local_backup("../pallow.yaml", target.string())).error().message(),
              "Invalid backup file name");
    // Both refusals come before the copy, so the earlier export must still be intact.
    EXPECT_EQ(read_file(target), "newer");
}

}  // namespace
}  // namespace norvane::backup
