#include "src/app/init/interrupted_writes.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/init/init_test_support.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::init {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using logging::Level;
using platform::testing::TempDir;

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

TEST_F(InterruptedWritesTest, RemovesCutOffTemporaryFilesAndUnlistedImportFilesOnly) {
    config::IProfiles listing;
    listing.items.emplace();
    config::PrfItem by_file;
    by_file.uid = "Rwhatever001";
    by_file.file = "RListedFile1.yaml";
    config::PrfItem by_uid;
    by_uid.uid = "LListedByUid";
    listing.items->push_back(by_file);
    listing.items->push_back(by_uid);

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
        // Files of an import that no profile lists, and what stays.
        {"profiles/mUnlisted001.yaml", true},
        {"profiles/sUnlisted001.js", true},
        {"profiles/RUnlisted001.yaml", true},
        {"profiles/RListedFile1.yaml", false},
        {"profiles/LListedByUid.yaml", false},
        {"profiles/sWrongExt001.yaml", false},
        {"profiles/mTooShort.yaml", false},
        {"profiles/my-profile.yaml", false},
        {"mTopLevel001.yaml", false},
        {"profiles.yaml", false},
    };
    plant(entries);
    // Only regular files: a folder or a link with such a name stays.
    fs::create_directory(home_ / temp_name("folder", ended_));
    fs::create_symlink(home_ / "profiles.yaml", home_ / "profiles" / "gUnlisted001.yaml");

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
}

TEST_F(InterruptedWritesTest, ProfileFilesAreJudgedOnlyAgainstAProfilesListThatReads) {
    struct Case {
        const char* name;
        std::optional<std::string> profiles_yaml;
        bool unlisted_removed;
    };
    const Case cases[] = {
        {"no list", std::nullopt, false},
        {"an unreadable list", "items: [\n", false},
        {"a list that is not a profiles document", "- a\n- b\n", false},
        {"an empty list", "", false},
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
        logging::RecordCapture capture;
        run(remove_interrupted_write_leftovers(home_));
        expect_outcome(entries);
        EXPECT_EQ(messages(capture, Level::Warn).size(), 1u);
    }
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
