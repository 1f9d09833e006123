#include "src/core/backup/staging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "src/core/backup/local.hpp"
#include "src/core/backup/testing/backup_home.hpp"
#include "src/platform/process.hpp"

extern char** environ;

namespace norvane::backup {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// The backup program, started with this process's environment.
class BackupMaker {
public:
    BackupMaker() {
        char* argv[] = {const_cast<char*>(BACKUP_MAKER), nullptr};
        started_ = ::posix_spawn(&pid_, BACKUP_MAKER, nullptr, nullptr, argv, environ) == 0;
    }
    ~BackupMaker() { kill_now(); }
    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    void kill_now() {
        if (!started_ || pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// Waits for `done` while the backup runs; false when it ended first or the
// generous limit passed.
bool wait_while_running(const BackupMaker& maker, const std::function<bool()>& done) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit) {
        if (done()) return true;
        if (!maker.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::vector<std::string> staging_in(const fs::path& temp) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(kBackupStagingPrefix)) out.push_back(name);
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    return out;
}

// A folder on another file system than the home (a memory file system), so
// that the finished archive is copied into the backup folder, not renamed.
// Removed with its holder.
class OtherFileSystemDir {
public:
    OtherFileSystemDir() {
        struct stat home_st {
        }, shm_st{};
        if (::stat(home().c_str(), &home_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 ||
            home_st.st_dev == shm_st.st_dev || ::access("/dev/shm", W_OK) != 0)
            return;
        std::string pattern = "/dev/shm/nv-backup-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = fs::path(pattern);
    }
    ~OtherFileSystemDir() {
        std::error_code ec;
        if (path_) fs::remove_all(*path_, ec);
    }
    const std::optional<fs::path>& path() const { return path_; }

private:
    std::optional<fs::path> path_;
};

// A backup killed part-way leaves nothing that is listed as a backup, and the
// next start removes its staging folder and its unfinished copy.
TEST(CutOffBackupTest, NothingTornIsListedAndTheNextStartRemovesWhatItLeft) {
    enum class Cut { WhileWritingTheArchive, WhileCopyingIntoTheBackupFolder };
    struct Case {
        const char* name;
        Cut cut;
    };
    const Case cases[] = {
        {"killed while the archive is written", Cut::WhileWritingTheArchive},
        {"killed while the archive is copied into the backup folder", Cut::WhileCopyingIntoTheBackupFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed_home();
        const fs::path backups = home() / "norvane-backup";
        fs::create_directories(backups);
        fs::path temp = temp_root();
        std::optional<OtherFileSystemDir> other_fs;
        std::optional<platform::testing::ScopedEnv> other_temp;
        if (c.cut == Cut::WhileCopyingIntoTheBackupFolder) {
            other_fs.emplace();
            if (!other_fs->path()) {
                std::printf("skipped \"%s\": no second file system for the staging folder\n", c.name);
                continue;
            }
            temp = *other_fs->path();
            other_temp.emplace("TMPDIR", temp.string());
        }

        if (c.cut == Cut::WhileWritingTheArchive) {
            // The archive's writer blocks on reading a pipe in place of a
            // file; a writer opened on it shows the reader is waiting there.
            fs::remove(home() / "config.yaml");
            ASSERT_EQ(::mkfifo((home() / "config.yaml").c_str(), 0600), 0);
            BackupMaker maker;
            ASSERT_TRUE(maker.started());
            int fifo = -1;
            ASSERT_TRUE(wait_while_running(maker, [&] {
                fifo = ::open((home() / "config.yaml").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fifo >= 0;
            }));
            maker.kill_now();
            ::close(fifo);
        } else {
            // A large profile makes the copy long; the kill follows the
            // creation of the copy at once.
            {
                std::ofstream big(home() / "profiles" / "rBig.yaml", std::ios::binary);
                std::string line = "# " + std::string(1021, 'x') + "\n";
                for (int i = 0; i < 64 * 1024; ++i) big << line;
            }
            int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, backups.c_str(), IN_CREATE), 0);
            BackupMaker maker;
            ASSERT_TRUE(maker.started());
            bool seen = wait_while_running(maker, [&] {
                pollfd p{watch, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0) return false;
                alignas(inotify_event) char buffer[4096];
                ssize_t n = ::read(watch, buffer, sizeof buffer);
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->len && std::string_view(event->name).find(".tmp-") != std::string_view::npos)
                        return true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
                return false;
            });
            maker.kill_now();
            ::close(watch);
            ASSERT_TRUE(seen) << "the backup never began its copy";
            ASSERT_FALSE(names_in(backups).empty()) << "the copy was finished before the kill";
        }
        ASSERT_FALSE(staging_in(temp).empty()) << "the kill came after the backup was done";

        auto listed = run(list_local_backup());
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->empty()) << listed->front().filename;

        // The start's clean-up, as the program runs it.
        remove_abandoned_backup_files(home());
        EXPECT_TRUE(staging_in(temp).empty());
        EXPECT_TRUE(names_in(backups).empty()) << ::testing::PrintToString(names_in(backups));
    }
    seed_home();
}

pid_t ended_process() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Only folders of this program whose writer has ended go; a folder is never
// judged by its name alone, and no link is followed.
TEST(StagingSweepTest, RemovesOnlyTheStagingFoldersOfAnEndedWriter) {
    auto me = platform::this_process_stamp();
    ASSERT_TRUE(me);
    platform::ProcessStamp gone = *me;
    gone.pid = ended_process();
    platform::ProcessStamp reused = *me;  // this id, but a later process
    reused.start_ticks += 1;
    platform::ProcessStamp other_boot = *me;
    other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
    auto writer = [](const platform::ProcessStamp& s) {
        return "norvane staging folder\n" + platform::render_process_stamp(s) + "\n";
    };

    platform::testing::TempDir temp_holder;
    const fs::path temp = temp_holder.path();
    const fs::path outside = temp / "outside";
    struct Case {
        std::string name;
        std::optional<std::string> writer_text;  // none: no writer file
        bool removed;
    };
    const std::vector<Case> cases = {
        {"norvane-backup-ended1", writer(gone), true},
        {"norvane-restore-ended", writer(gone), true},
        {"norvane-backup-reused", writer(reused), true},
        {"norvane-backup-reboot", writer(other_boot), true},
        {"norvane-backup-living", writer(*me), false},
        {"norvane-backup-nowrit", std::nullopt, false},
        {"norvane-backup-garble", "norvane staging folder\nnot a process\n", false},
        {"norvane-backup-bare", platform::render_process_stamp(gone) + "\n", false},
        {"someone-backup-ended", writer(gone), false},
    };
    for (const Case& c : cases) {
        fs::create_directories(temp / c.name);
        write_file(temp / c.name / "linux-backup-2025-01-31_13-05-09.zip", "part of an archive");
        if (c.writer_text) write_file(temp / c.name / ".writer", *c.writer_text);
    }
    // A link named like a staging folder, to a folder whose writer ended.
    fs::create_directories(outside);
    write_file(outside / ".writer", writer(gone));
    write_file(outside / "keep.txt", "the user's");
    fs::create_directory_symlink(outside, temp / "norvane-backup-linked");
    // A writer file that is a link to one naming an ended writer.
    fs::create_directories(temp / "norvane-backup-wlink");
    fs::create_symlink(outside / ".writer", temp / "norvane-backup-wlink" / ".writer");

    remove_abandoned_staging_folders_blocking(temp);

    for (const Case& c : cases) EXPECT_EQ(fs::exists(temp / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_symlink(temp / "norvane-backup-linked"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "the user's");
    EXPECT_TRUE(fs::exists(outside / ".writer"));
    EXPECT_TRUE(fs::exists(temp / "norvane-backup-wlink" / ".writer"));
}

// A staging folder made by this process names it and outlives a start's
// clean-up while this process runs.
TEST(StagingSweepTest, AFolderMadeNowNamesItsWriterAndStays) {
    auto folder = make_staging_folder(kBackupStagingPrefix);
    ASSERT_TRUE(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(folder->parent_path(), temp_root());
    remove_abandoned_staging_folders_blocking(temp_root());
    EXPECT_TRUE(fs::exists(*folder / ".writer"));
    fs::remove_all(*folder);
}

}  // namespace
}  // namespace norvane::backup
