/*
 * Checks the archive's contents, name, modes and cleanup by building real archives from a seeded
 * home folder and reading them back. The settings text and file name are tested directly. The
 * fixture's tests run the whole creation task and then compare entry names, data and modes, or
 * look for leftover staging folders. Each archive that is built is discarded by its test, because
 * the staging folder belongs to whoever holds the archive.
 */
#include "src/core/backup/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "src/core/backup/testing/backup_home.hpp"
#include "src/core/backup/testing/zip_reader.hpp"

namespace norvane::backup {
namespace {

using namespace testing;

TEST(BackupSettingsEntry, DropsWebDavKeysAndSortsEveryMapping) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Only mapping keys are reordered: the sequence [3, 1] keeps its order, though it comes out in
    // block form. The empty document gives "null" without a line feed, unlike the mappings.
    const Case cases[] = {
        {"webdav keys removed, others kept",
         "webdav_url: https://dav.example\nwebdav_username: u\nwebdav_password: p\nlanguage: en\n",
         "language: en\n"},
        {"keys sorted at every depth", "zeta: 1\nalpha:\n  c: 2\n  b: 3\nmid: [3, 1]\n",
         "alpha:\n  b: 3\n  c: 2\nmid:\n- 3\n- 1\nzeta: 1\n"},
        {"comments and the header are not kept", "# Norvane Config\n\ntheme_mode: dark # note\n",
         "theme_mode: dark\n"},
        {"empty file", "", "null"},
        {"nested webdav keys stay", "outer:\n  webdav_url: x\n", "outer:\n  webdav_url: x\n"},
    };
    for (const auto& c : cases) {
        auto entry = backup_settings_entry(c.input);
        ASSERT_TRUE(entry) << c.name << ": " << entry.error().render();
        EXPECT_EQ(*entry, c.expected) << c.name;
    }
    // Text that does not parse is an error; it is not put into the archive unchanged.
    EXPECT_FALSE(backup_settings_entry("a: [unclosed\n"));
}

TEST(BackupArchiveName, SystemNameAndLocalTimeStamp) {
    auto name = backup_archive_file_name(std::chrono::system_clock::now());
    // Only the shape is checked, since the time comes from the real clock.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(linux-backup-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip)")))
        << name;
}

class BackupArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { seed_home(); }
};

TEST_F(BackupArchiveTest, HoldsTheLayoutStoredWithModesAndNoWebDavSecrets) {
    write_file(
        home() / "pallow.yaml",
        "# Norvane Config\n\nwebdav_url: https://dav.example\nwebdav_password: secret\nlanguage: en\n");
    // Only files directly in the profiles folder belong in the archive, so inner.yaml must not
    // appear in the list below.
    fs::create_directories(home() / "profiles" / "sub");
    write_file(home() / "profiles" / "sub" / "inner.yaml", "x: 1\n");
    write_file(home() / "profiles" / "Merge.yaml", "rules: []\n");

    auto archive = run(create_backup_archive());
    ASSERT_TRUE(archive) << archive.error().render();
    struct stat st {};
    ASSERT_EQ(::stat(archive->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(archive->folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(archive->path.filename().string(), archive->file_name);

    auto entries = read_zip(archive->path);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // The folder entry, two profile files and four fixed files make seven. Stopping here also
    // protects the iterator arithmetic below, which steps back four names from the end.
    ASSERT_GE(names.size(), 7u);
    EXPECT_EQ(names.front(), "profiles/");
    std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"config.yaml", "pallow.yaml", "dns_config.yaml", "profiles.yaml"}));
    std::vector<std::string> profiles(names.begin() + 1, names.end() - 4);
    // Profile files are added in directory order, which is unspecified, so they are sorted before
    // comparing.
    std::sort(profiles.begin(), profiles.end());
    EXPECT_EQ(profiles, (std::vector<std::string>{"profiles/Merge.yaml", "profiles/rA.yaml"}));
    for (const auto& e : entries) {
        EXPECT_TRUE(e.stored) << e.name;
        EXPECT_EQ(e.mode, e.name == "profiles/" ? 040755u : 0100644u) << e.name;
        // Every entry is searched, not only the settings, so the values may not slip in by another
        // file either.
        EXPECT_EQ(e.data.find("secret"), std::string::npos) << e.name;
        EXPECT_EQ(e.data.find("dav.example"), std::string::npos) << e.name;
    }
    // Third from the end is pallow.yaml, before dns_config.yaml and profiles.yaml. The header
    // comment is gone along with the two WebDAV keys.
    EXPECT_EQ(entries[names.size() - 3].data, "language: en\n");
    ASSERT_TRUE(discard_backup_archive(*archive));
    EXPECT_FALSE(fs::exists(archive->folder));
}

TEST_F(BackupArchiveTest, OptionalFilesMayBeMissing) {
    fs::remove(home() / "dns_config.yaml");
    fs::remove_all(home() / "profiles");
    auto archive = run(create_backup_archive());
    ASSERT_TRUE(archive) << archive.error().render();
    std::vector<std::string> names;
    for (const auto& e : read_zip(archive->path)) names.push_back(e.name);
    // The "profiles/" entry is written even when the folder does not exist.
    EXPECT_EQ(names, (std::vector<std::string>{"profiles/", "config.yaml", "pallow.yaml", "profiles.yaml"}));
    (void)discard_backup_archive(*archive);
}

TEST_F(BackupArchiveTest, AMissingRequiredFileFailsAndLeavesNoTemporaryFolder) {
    // The three files fail at different points: config.yaml when it is added, pallow.yaml when it
    // is read, and profiles.yaml after everything else has been registered. Cleanup has to work at
    // each.
    for (const char* required : {"config.yaml", "pallow.yaml", "profiles.yaml"}) {
        // Puts back the file removed in the previous round, so exactly one is missing each time.
        seed_home();
        fs::remove(home() / required);
        auto archive = run(create_backup_archive());
        ASSERT_FALSE(archive) << required;
        EXPECT_NE(archive.error().render().find("No such file"), std::string::npos)
            << archive.error().render();
        EXPECT_TRUE(leftovers().empty()) << required;
    }
}

TEST_F(BackupArchiveTest, ConcurrentArchivesNeverShareATemporaryFile) {
    auto a = create_backup_archive();
    auto b = create_backup_archive();
    auto first = run(std::move(a));
    auto second = run(std::move(b));
    ASSERT_TRUE(first && second);
    // Both archives may be named for the same second, in which case only their staging folders
    // make the paths differ.
    EXPECT_NE(first->path, second->path);
    (void)discard_backup_archive(*first);
    (void)discard_backup_archive(*second);
}

TEST_F(BackupArchiveTest, MoveCreatesTheFolderAndReplacesAnArchiveOfTheSameName) {
    auto archive = run(create_backup_archive());
    ASSERT_TRUE(archive);
    fs::path destination = home() / "norvane-backup" / "nested" / archive->file_name;
    // Something that is not a zip archive already sits at the destination, so reading entries from
    // it afterwards proves the replacement.
    write_file(destination, "old");
    ASSERT_TRUE(run(move_backup_file(archive->path, destination)));
    // The source must be gone whether the move was a rename or a copy. The staging folder is still
    // there, so the archive is discarded at the end all the same.
    EXPECT_FALSE(fs::exists(archive->path));
    EXPECT_EQ(read_zip(destination).front().name, "profiles/");
    (void)discard_backup_archive(*archive);
}

}  // namespace
}  // namespace norvane::backup
