#include "src/app/init/interrupted_writes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "src/app/init/init_test_support.hpp"
#include "src/config/profiles/import_record.hpp"
#include "src/config/profiles/store.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::init {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using logging::Level;
using platform::testing::TempDir;
using platform::testing::TempHome;

constexpr const char* kDrawn = "abcdefghijklmnopqrstu";  // what temporary_path_for draws: 21 characters
constexpr const char* kHex = "0123456789abcdef";

// A process that has ended and been waited for: its id names no process.
pid_t ended_process() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A process that runs until the scope ends: a writer of another instance.
class LiveProcess {
public:
    LiveProcess() : pid_(::fork()) {
        if (pid_ == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~LiveProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

config::PrfItem remote_item(const std::string& uid) {
    config::PrfItem item;
    item.uid = uid;
    item.itype = "remote";
    item.file = uid + ".yaml";
    item.file_data = "proxies: []\n";
    return item;
}

config::PrfItem script_item(const std::string& uid) {
    config::PrfItem item;
    item.uid = uid;
    item.itype = "script";
    item.file = uid + ".js";
    item.file_data = "function main(config) { return config; }\n";
    return item;
}

std::string temp_name(const std::string& stem, pid_t pid, const std::string& id = kDrawn) {
    return stem + ".tmp-" + std::to_string(pid) + "-" + id;
}

class InterruptedWritesTest : public ::testing::Test {
protected:
    TempDir tmp_;
    fs::path home_ = tmp_.path() / "com.norvane.pallow";
    LiveProcess other_;
    pid_t ended_ = ended_process();

    void SetUp() override { fs::create_directories(home_ / "profiles"); }

    struct Entry {
        std::string path;  // below the home folder
        bool removed;
    };
    // Plants each entry as a small file with its own name as text.
    void plant(const std::vector<Entry>& entries) const {
        for (const Entry& e : entries) write_file(home_ / e.path, e.path);
    }
    void expect_outcome(const std::vector<Entry>& entries) const {
        for (const Entry& e : entries) {
            if (e.removed) {
                EXPECT_FALSE(fs::exists(home_ / e.path)) << e.path << " is still there";
            } else {
                EXPECT_EQ(read_file(home_ / e.path), e.path) << e.path << " was not kept as it was";
            }
        }
    }
};

TEST_F(InterruptedWritesTest, RemovesCutOffTemporaryFilesAndUnfinishedImportFilesOnly) {
    config::IProfiles listing;
    listing.items.emplace();
    config::PrfItem by_file;
    by_file.uid = "Rwhatever001";
    by_file.file = "RListedFile1.yaml";
    config::PrfItem by_uid;
    by_uid.uid = "LListedByUid";
    listing.items->push_back(by_file);
    listing.items->push_back(by_uid);
    // What imports recorded before writing: the listed one finished.
    ASSERT_TRUE(config::record_import_files_blocking(
        home_, {"mUnlisted001.yaml", "sUnlisted001.js", "RUnlisted001.yaml", "RListedFile1.yaml"}));

    const std::vector<Entry> entries = {
        // Temporary files whose writer is gone, in the home and the profiles folder.
        {temp_name("pallow", ended_), true},
        {temp_name("config", ended_), true},
        {"profiles/" + temp_name("RListedFile1", ended_), true},
        {temp_name("singleton-instance.json", ended_, kHex), true},
        // A live writer's, of another instance or of this one.
        {temp_name("config", other_.pid()), false},
        {"profiles/" + temp_name("RListedFile1", ::getpid()), false},
        // Not one of this program's temporary names.
        {"notes.tmp-" + std::to_string(ended_), false},
        {"config.tmp-" + std::to_string(ended_) + "-short", false},
        // Recorded files of an import that no profile lists, and what stays:
        // a listed file, and every file no import recorded, whatever its name.
        {"profiles/mUnlisted001.yaml", true},
        {"profiles/sUnlisted001.js", true},
        {"profiles/RUnlisted001.yaml", true},
        {"profiles/RListedFile1.yaml", false},
        {"profiles/LListedByUid.yaml", false},
        {"profiles/RNotRecorded.yaml", false},
        {"profiles/Residential1.yaml", false},
        {"profiles/rulesBackup1.yaml", false},
        {"profiles/myOldConfig1.yaml", false},
        {"profiles/Rules2024abc.yaml", false},
        {"profiles/my-profile.yaml", false},
        {"mTopLevel001.yaml", false},
        {"profiles.yaml", false},
    };
    plant(entries);
    // Only regular files: a folder or a link with such a name stays.
    fs::create_directory(home_ / temp_name("folder", ended_));
    fs::create_symlink(home_ / "profiles.yaml", home_ / "profiles" / "gUnlisted001.yaml");
    ASSERT_TRUE(config::record_import_files_blocking(home_, {"gUnlisted001.yaml"}));

    logging::RecordCapture capture;
    remove_interrupted_write_leftovers_blocking(home_, listing);

    expect_outcome(entries);
    EXPECT_TRUE(fs::is_directory(home_ / temp_name("folder", ended_)));
    EXPECT_TRUE(fs::is_symlink(home_ / "profiles" / "gUnlisted001.yaml"));
    auto warnings = messages(capture, Level::Warn);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    for (const Entry& e : entries) {
        EXPECT_EQ(warnings[0].find("\"" + e.path + "\"") != std::string::npos, e.removed) << e.path << "\n"
                                                                                          << warnings[0];
    }
    // Every recorded name was settled.
    EXPECT_FALSE(fs::exists(home_ / config::kImportRecordName));
}

TEST_F(InterruptedWritesTest, RecordedFilesAreJudgedOnlyAgainstAProfilesListThatReads) {
    struct Case {
        const char* name;
        std::optional<std::string> profiles_yaml;
        bool unlisted_removed;
    };
    const Case cases[] = {
        {"no list", std::nullopt, false},
        {"an unreadable list", "items: [\n", false},
        {"a list that is not a profiles document", "- a\n- b\n", false},
        {"an empty file", "", false},
        {"a list without items", "current: RListed00001\nitems:\n", false},
        {"a list", "current: RListed00001\nitems:\n  - uid: RListed00001\n    file: RListed00001.yaml\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(home_ / "profiles.yaml");
        if (c.profiles_yaml) write_file(home_ / "profiles.yaml", *c.profiles_yaml);
        const std::vector<Entry> entries = {
            {"profiles/RListed00001.yaml", false},
            {"profiles/RUnlisted001.yaml", c.unlisted_removed},
            {"profiles/" + temp_name("RListed00001", ended_), true},
        };
        plant(entries);
        ASSERT_TRUE(config::record_import_files_blocking(home_, {"RUnlisted001.yaml", "RListed00001.yaml"}));
        logging::RecordCapture capture;
        run(remove_interrupted_write_leftovers(home_));
        expect_outcome(entries);
        // One warning: what was removed, or why the recorded files were kept.
        EXPECT_EQ(messages(capture, Level::Warn).size(), c.unlisted_removed ? 1u : 2u);
    }
}

// A start after a profile import was cut off removes the files that import
// recorded and wrote, and only when "profiles.yaml" reads as the program
// writes it; a user's own files in the profiles folder stay, whatever their
// names, the state of the list, a link in place of the folder or a restore.
TEST(InterruptedImportTest, RemovesOnlyWhatACutOffImportRecorded) {
    const std::string listed =
        "current: ROlder000001\nitems:\n  - uid: ROlder000001\n    type: remote\n    file: "
        "ROlder000001.yaml\n";
    struct Case {
        const char* name;
        std::optional<std::string> profiles_yaml;
        bool profiles_is_link = false;
        bool restored_older = false;
        bool cut_off_removed = false;
        // A list that is missing or cannot be read is replaced by the run,
        // so its record can never be settled: it goes, and the files stay.
        bool record_dropped = false;
    };
    const Case cases[] = {
        {"a list of other profiles", listed, false, false, true},
        {"a list with no items as the program writes it", "current: null\nitems: []\n", false, false, true},
        {.name = "no list", .profiles_yaml = std::nullopt, .record_dropped = true},
        {.name = "an unreadable list", .profiles_yaml = "items: [\n", .record_dropped = true},
        {.name = "a list that is not a profiles document",
         .profiles_yaml = "- a\n- b\n",
         .record_dropped = true},
        {.name = "an empty file", .profiles_yaml = "", .record_dropped = true},
        {"an empty list", "items:\n"},
        {"a mistyped list", "Items:\n  - uid: ROlder000001\n    file: ROlder000001.yaml\n"},
        {"a document marker alone", "---\n"},
        {"a profiles folder that is a link", listed, true},
        {"a restore of an older archive", listed, false, true, true},
    };
    const std::vector<std::string> users_files = {"Residential1.yaml", "rulesBackup1.yaml",
                                                  "myOldConfig1.yaml", "Rules2024abc.yaml",
                                                  "LHandWritten.yaml", "ROlder000001.yaml"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome temp;
        const fs::path& home = temp.home;
        const fs::path elsewhere = temp.data.path() / "elsewhere";
        fs::create_directories(home);
        if (c.profiles_is_link) {
            fs::create_directories(elsewhere);
            fs::create_directory_symlink(elsewhere, home / "profiles");
        } else {
            fs::create_directories(home / "profiles");
        }
        for (const auto& name : users_files) write_file(home / "profiles" / name, name);

        if (c.restored_older) {
            // Profiles imported after the archive was made: their imports
            // finished, so a later save listed them; the restore then put
            // back the older list and kept their files.
            config::ProfilesDraft newer(config::IProfiles{});
            ASSERT_TRUE(run(config::insert_profile_item(newer, remote_item("RNewer000001"))));
            ASSERT_TRUE(run(config::persist_profiles(*newer.committed())));
        }
        // An import cut off after it wrote its files, before "profiles.yaml"
        // listed them.
        config::ProfilesDraft draft(config::IProfiles{});
        ASSERT_TRUE(run(config::insert_profile_item(draft, remote_item("RCutOff00001"))));
        ASSERT_TRUE(run(config::insert_profile_item(draft, script_item("sCutOff00001"))));

        fs::remove(home / "profiles.yaml");
        if (c.profiles_yaml) write_file(home / "profiles.yaml", *c.profiles_yaml);

        run(remove_interrupted_write_leftovers(home));

        for (const auto& name : users_files)
            EXPECT_EQ(read_file(home / "profiles" / name), name) << name << " was not kept as it was";
        if (c.restored_older) EXPECT_EQ(read_file(home / "profiles" / "RNewer000001.yaml"), "proxies: []\n");
        for (const char* name : {"RCutOff00001.yaml", "sCutOff00001.js"}) {
            EXPECT_EQ(fs::exists(home / "profiles" / name), !c.cut_off_removed) << name;
        }
        // What was not settled stays recorded for a later start, unless no
        // later start can settle it.
        EXPECT_EQ(fs::exists(home / config::kImportRecordName), !c.cut_off_removed && !c.record_dropped);
        if (c.profiles_is_link) EXPECT_TRUE(fs::is_symlink(home / "profiles"));
    }
}

// An import whose "profiles.yaml" was saved but whose record was not yet
// cleared when a kill came: its file is the user's profile. When a later
// start finds that list gone or unreadable, the run writes a new one (an
// unreadable list is kept aside first); the list that named the profile is
// lost to the program, so no later start may take the file for an
// unfinished import's.
TEST(InterruptedImportTest, AFileOfAListThatCouldNotBeReadOutlivesTheNextList) {
    struct Case {
        const char* name;
        std::optional<std::string> unreadable_list;  // none: the list is gone
    };
    const Case cases[] = {
        {"a list removed", std::nullopt},
        {"a list broken by an edit", "current: RMine0000001\nitems:\n  - uid: RMine0000001\n    file: [\n"},
        {"a list that is not a profiles document", "- RMine0000001.yaml\n"},
        {"a list cut to nothing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome temp;
        const fs::path& home = temp.home;
        fs::create_directories(home / "profiles");

        // The import: recorded, written, listed; the kill came before the
        // record was cleared.
        config::ProfilesDraft draft(config::IProfiles{});
        ASSERT_TRUE(run(config::insert_profile_item(draft, remote_item("RMine0000001"))));
        ASSERT_TRUE(run(config::save_profiles_yaml(home / "profiles.yaml", *draft.committed(),
                                                   std::string(config::kProfilesHeader))));

        // The next start meets a list it cannot read; the run loads what it
        // can (the unreadable list is kept aside) and saves its own list.
        fs::remove(home / "profiles.yaml");
        if (c.unreadable_list) write_file(home / "profiles.yaml", *c.unreadable_list);
        run(remove_interrupted_write_leftovers(home));
        config::IProfiles loaded = run(config::load_profiles_config_from(home / "profiles.yaml"));
        config::ProfilesDraft next(std::move(loaded));
        ASSERT_TRUE(run(config::insert_profile_item(next, remote_item("RNew00000001"))));
        ASSERT_TRUE(run(config::persist_profiles(*next.committed())));

        // The start after that.
        run(remove_interrupted_write_leftovers(home));

        EXPECT_EQ(read_file(home / "profiles" / "RMine0000001.yaml"), "proxies: []\n")
            << "the profile of the list kept aside was removed";
        EXPECT_EQ(read_file(home / "profiles" / "RNew00000001.yaml"), "proxies: []\n");
    }
}

// A list that is a FIFO with nobody writing to it is no list: the start (its
// clean-up, then the load of the list) goes on at once instead of waiting for
// a writer that may never come, and the recorded files stay.
TEST_F(InterruptedWritesTest, AListThatIsAFifoDoesNotHoldTheStart) {
    const fs::path list = home_ / "profiles.yaml";
    ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
    write_file(home_ / "profiles" / "RUnlisted001.yaml", "proxies: []\n");
    ASSERT_TRUE(config::record_import_files_blocking(home_, {"RUnlisted001.yaml"}));

    auto start = std::async(std::launch::async, [&] {
        run(remove_interrupted_write_leftovers(home_));
        return run(config::load_profiles_config_from(list));
    });
    const bool returned = start.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Lets a held reader see an end, so that the test itself ends.
    while (start.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        int writer = ::open(list.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << "the start waited for a writer of the FIFO";
    EXPECT_EQ(start.get(), config::IProfiles{});
    EXPECT_EQ(read_file(home_ / "profiles" / "RUnlisted001.yaml"), "proxies: []\n");
}

// A save through a link of the user's (a dotfiles folder) writes its
// temporary file beside the file the link leads to: one that a kill left
// there is removed as one in the home folder is, named after that file and
// its writer ended; anything else there stays, and so does all beside a
// link the start would not follow.
TEST_F(InterruptedWritesTest, ACutOffSaveThroughALinkLeavesNothingBesideTheFileItLeadsTo) {
    const fs::path dotfiles = tmp_.path() / "dotfiles";
    const fs::path shared = tmp_.path() / "shared";
    fs::create_directories(dotfiles);
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    // A shared folder with the sticky bit: the user's own file there is
    // theirs, and what another account makes beside it is that account's.
    const fs::path drop = tmp_.path() / "drop";
    fs::create_directories(drop);
    ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
    write_file(dotfiles / "pallow.yaml", "language: en\n");
    write_file(dotfiles / "list.yaml", "items: []\n");
    write_file(dotfiles / "config.yaml", "mixed-port: 7000\n");
    write_file(shared / "profiles.yaml", "items: []\n");
    write_file(drop / "profiles.yaml", "items: []\n");
    fs::create_symlink(dotfiles / "pallow.yaml", home_ / "pallow.yaml");
    fs::create_symlink(shared / "profiles.yaml", home_ / "profiles.yaml");
    fs::create_symlink("../dotfiles/config.yaml", home_ / "config.yaml");
    const fs::path home2 = tmp_.path() / "second" / "com.norvane.pallow";
    fs::create_directories(home2);
    fs::create_symlink(drop / "profiles.yaml", home2 / "profiles.yaml");
    struct Leftover {
        fs::path path;
        bool removed;
    };
    const std::vector<Leftover> leftovers = {
        {dotfiles / temp_name("pallow", ended_), true},
        {dotfiles / temp_name("pallow", ended_, kHex), true},
        {dotfiles / temp_name("config", ended_), true},
        {dotfiles / temp_name("pallow", other_.pid()), false},  // a running instance's save
        {dotfiles / temp_name("list", ended_), false},          // no file a link of the home leads to
        {dotfiles / "pallow.tmp-notes", false},
        {shared / temp_name("profiles", ended_), false},  // beside a link the start refuses
        {drop / temp_name("profiles", ended_), true},
        {drop / temp_name("profiles", ended_, kHex), false},  // another account's
    };
    for (const auto& l : leftovers) write_file(l.path, "half\n");
    ASSERT_EQ(::chown((drop / temp_name("profiles", ended_, kHex)).c_str(), 65534, 65534), 0);

    run(remove_interrupted_write_leftovers(home_));
    run(remove_interrupted_write_leftovers(home2));
    for (const auto& l : leftovers) EXPECT_EQ(fs::exists(l.path), !l.removed) << l.path;
    EXPECT_EQ(read_file(dotfiles / "pallow.yaml"), "language: en\n");
    EXPECT_TRUE(fs::is_symlink(home_ / "pallow.yaml"));
    EXPECT_EQ(read_file(dotfiles / "config.yaml"), "mixed-port: 7000\n");
    EXPECT_TRUE(fs::is_symlink(home_ / "config.yaml"));
    ::chmod(shared.c_str(), 0700);
}

TEST_F(InterruptedWritesTest, ATidyHomeIsLeftAloneWithoutAWord) {
    write_file(home_ / "profiles.yaml", "items: []\n");
    write_file(home_ / "config.yaml", "mode: rule\n");
    logging::RecordCapture capture;
    run(remove_interrupted_write_leftovers(home_));
    EXPECT_TRUE(messages(capture, Level::Warn).empty());
    EXPECT_EQ(read_file(home_ / "config.yaml"), "mode: rule\n");
}

}  // namespace
}  // namespace norvane::init
