// The program's start as a whole, without a display: hand-over to a running
// instance, the start-up failure path and the exit codes.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "src/platform/testing/env_fixture.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramStart : public ::testing::Test {
protected:
    // What a test plants is private, as the program's own files are: the
    // program would otherwise narrow it and say so first on stderr.
    void SetUp() override {
        old_mask_ = ::umask(077);
        fs::create_directories(data());
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(temp());
    }

    void TearDown() override { ::umask(old_mask_); }

    fs::path data() const { return tmp_.path() / "data"; }
    fs::path runtime() const { return tmp_.path() / "run"; }
    // The program's temporary folder (TMPDIR), of this test's own.
    fs::path temp() const { return tmp_.path() / "tmp"; }
    fs::path home() const { return data() / "com.norvane.pallow"; }
    fs::path startup_log() const { return home() / "logs" / "startup.log"; }

    struct Outcome {
        std::optional<int> code;
        std::string err;
    };

    // The program's environment: no display, the test's own folders.
    std::map<std::string, std::optional<std::string>> environment(
        std::optional<std::string> data_home = std::nullopt) const {
        return {{"XDG_DATA_HOME", data_home.value_or(data().string())},
                {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"XDG_RUNTIME_DIR", runtime().string()},
                {"TMPDIR", temp().string()},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"NORVANE_WEBVIEW_CONSOLE", std::nullopt},
                // A hand-over to a lock holder that does not answer says so soon.
                {"NORVANE_HANDOVER_WAIT_MS", "300"}};
    }

    // Starts the program without a display and waits for it to end.
    Outcome start(std::optional<std::string> data_home = std::nullopt) {
        fs::path err = tmp_.path() / ("stderr-" + std::to_string(++starts_));
        Child child(NORVANE_PROGRAM, environment(std::move(data_home)), tmp_.path() / "stdout", err);
        Outcome outcome;
        outcome.code = child.wait_for(60s);
        outcome.err = read_file(err);
        return outcome;
    }

    platform::testing::TempDir tmp_;
    int starts_ = 0;
    mode_t old_mask_ = 022;
};

// Files the test plants, 0600 like the program's own.
void write_private(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Another process holds the single-instance lock but runs no server: the
// start waits for it as long as it holds the lock, says so once without a
// failure, and goes on as the first instance once the holder lets go.
TEST_F(ProgramStart, ALockHolderThatDoesNotAnswerIsWaitedForWithoutAFailure) {
    fs::create_directories(home());
    int fd = ::open((home() / "singleton-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    const fs::path err = tmp_.path() / "stderr";
    Child child(NORVANE_PROGRAM, environment(), tmp_.path() / "stdout", err);
    const std::string note =
        "[quorvel] the running instance has not taken over this start after 300 ms (its instance record "
        "cannot "
        "be read: ";
    EXPECT_TRUE(wait_until(
        [&] { return read_file(err).find("waits for it as long as it runs") != std::string::npos; }, 30s))
        << read_file(err);
    EXPECT_TRUE(read_file(err).starts_with(note)) << read_file(err);
    // Many times that bound on it still waits, and nothing was shown as failed.
    EXPECT_EQ(child.wait_for(1500ms), std::nullopt);
    EXPECT_FALSE(fs::exists(startup_log()));
    ::close(fd);
    // The first instance now: without a display it ends when the shell cannot
    // open one, after the single-instance step and not through its failure path.
    EXPECT_EQ(child.wait_for(60s), 1);
    EXPECT_EQ(read_file(err).find("startup failed"), std::string::npos) << read_file(err);
    EXPECT_FALSE(fs::exists(startup_log()));
}

// A lock file with a second name: the single-instance step refuses it, while
// the data folder itself is the user's own.
void plant_linked_lock(const fs::path& home) {
    fs::create_directories(home);
    std::ofstream(home / "lock-twin") << "";
    fs::create_hard_link(home / "lock-twin", home / "singleton-instance.lock");
}

TEST_F(ProgramStart, AFailedSingleInstanceStepIsReportedAndEndsWithOne) {
    plant_linked_lock(home());
    const std::string message =
        "failed to initialize singleton lock: current-user lock is not an ordinary, single-link file";

    for (int run = 1; run <= 2; ++run) {
        Outcome outcome = start();
        EXPECT_EQ(outcome.code, 1);
        auto err = lines_of(outcome.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.front(), "[quorvel] startup failed: " + message);
        // Without a display the message box is written to stderr.
        EXPECT_NE(outcome.err.find("Quorvel startup failed\nQuorvel could not start.\n\n" + message +
                                   "\n\nDiagnostic log:\n" + startup_log().string()),
                  std::string::npos)
            << outcome.err;

        auto log = lines_of(read_file(startup_log()));
        ASSERT_EQ(log.size(), static_cast<std::size_t>(run));
        for (const auto& line : log) EXPECT_TRUE(line.ends_with("] ERROR [Startup] " + message)) << line;
    }
}

TEST_F(ProgramStart, AnUnwritableStartupLogIsNamedAndTheStartStillEndsWithOne) {
    plant_linked_lock(home());
    std::ofstream(home() / "logs") << "x";  // a file where the log folder belongs
    Outcome outcome = start();
    EXPECT_EQ(outcome.code, 1);
    auto err = lines_of(outcome.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_TRUE(err[0].starts_with("[quorvel] startup failed: failed to initialize singleton lock"))
        << err[0];
    const std::string log_failure = "startup log \"" + startup_log().string() +
                                    "\": failed to create startup log directory: Not a directory";
    EXPECT_EQ(err[1], "[quorvel] failed to write startup log: " + log_failure);
    EXPECT_NE(outcome.err.find("\n\nThe diagnostic log could not be written:\n" + log_failure),
              std::string::npos)
        << outcome.err;
}

TEST_F(ProgramStart, ALinkInPlaceOfTheStartupLogIsReplacedNotWrittenThrough) {
    plant_linked_lock(home());
    fs::create_directories(home() / "logs");
    const fs::path target = tmp_.path() / "elsewhere.txt";
    std::ofstream(target) << "kept";
    fs::create_symlink(target, startup_log());
    Outcome outcome = start();
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_FALSE(fs::is_symlink(startup_log()));
    auto log = lines_of(read_file(startup_log()));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].ends_with("current-user lock is not an ordinary, single-link file")) << log[0];
}

// Every entry under `dir` (the folder itself as "."), links not followed:
// kind, mode, owner, times and content, to prove that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    auto add = [&](const fs::path& p, const std::string& name) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        std::string content;
        if (S_ISREG(st.st_mode)) content = read_file(p);
        if (S_ISLNK(st.st_mode)) content = fs::read_symlink(p).string();
        out[name] = fmt::format("{:o} {}:{} size {} m {}.{} c {}.{} [{}]", st.st_mode, st.st_uid, st.st_gid,
                                st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                                st.st_ctim.tv_nsec, content);
    };
    add(dir, ".");
    for (auto& e : fs::recursive_directory_iterator(dir)) add(e.path(), e.path().lexically_relative(dir));
    return out;
}

// What `sudo -E` gives: root with a user's home or data folder.
TEST_F(ProgramStart, RootWithAnotherUsersFolderEndsWithOneAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    constexpr uid_t kUser = 65534;
    struct Case {
        const char* what;
        bool as_home;  // HOME instead of XDG_DATA_HOME
        std::function<void(const fs::path& folder)> arrange;
    };
    const fs::path root_side = tmp_.path() / "root-side";
    fs::create_directories(root_side);
    const fs::path link_target = root_side / "root-only.txt";
    std::ofstream(link_target) << "root's";
    const Case cases[] = {
        {"a data folder with the user's settings, start-up script and a planted log link", false,
         [&](const fs::path& folder) {
             const fs::path app = folder / "com.norvane.pallow";
             fs::create_directories(app / "logs");
             std::ofstream(app / "pallow.yaml") << "startup_script: " << (folder / "run.sh").string() << "\n";
             std::ofstream(folder / "run.sh") << "#!/bin/sh\ntouch " << (folder / "ran").string() << "\n";
             ::chmod((folder / "run.sh").c_str(), 0755);
             fs::create_symlink(link_target, app / "logs" / "latest.log");
             fs::create_symlink(link_target, app / "logs" / "startup.log");
         }},
        {"a data folder without the program's folder", false, [](const fs::path&) {}},
        {"a home with its data folder", true,
         [](const fs::path& folder) { fs::create_directories(folder / ".local" / "share"); }},
        {"a bare home", true, [](const fs::path&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = tmp_.path() / fmt::format("user-{}", starts_);
        fs::create_directories(folder);
        c.arrange(folder);
        for (auto& e : fs::recursive_directory_iterator(folder))
            ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
        const auto before = snapshot(folder);
        const auto target_before = snapshot(root_side);

        fs::path err_file = tmp_.path() / ("stderr-" + std::to_string(++starts_));
        std::map<std::string, std::optional<std::string>> env = {
            {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
        if (c.as_home) {
            env["HOME"] = folder.string();
            env["XDG_DATA_HOME"] = std::nullopt;
        } else {
            env["XDG_DATA_HOME"] = folder.string();
        }
        Child child(NORVANE_PROGRAM, env, tmp_.path() / "stdout", err_file);
        EXPECT_EQ(child.wait_for(60s), 1);
        const std::string err = read_file(err_file);
        EXPECT_NE(err.find("belongs to user nobody; a program running as user root does not use another "
                           "account's folder"),
                  std::string::npos)
            << err;
        // Without a display the message box is written to stderr.
        EXPECT_NE(err.find("Quorvel startup failed\nQuorvel could not start.\n\n"), std::string::npos) << err;
        EXPECT_EQ(snapshot(folder), before);
        EXPECT_EQ(snapshot(root_side), target_before);
    }
}

TEST_F(ProgramStart, AShellThatCannotBeBuiltEndsWithOneWithoutTheFailureReport) {
    Outcome outcome = start();
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(
        outcome.err.find("ERROR [Setup] Failed to build the application: failed to start the desktop shell: "
                         "cannot open the display"),
        std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("[quorvel] startup failed"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(startup_log()));
}

// What a restore cut off by a kill left in the home is cleaned up by the
// next start, before the documents are read: an unfinished staging folder
// is removed, a swap marked complete is finished.
TEST_F(ProgramStart, TheNextStartCleansUpAfterARestoreCutOffByAKill) {
    fs::create_directories(home() / ".restore-unfinished");
    write_private(home() / ".restore-unfinished" / "config.yaml", "mixed-port: 1\n");
    fs::create_directories(home() / ".restore-swapping");
    write_private(home() / ".restore-swapping" / "dns_config.yaml", "enable: false\n");
    write_private(home() / ".restore-swapping" / ".ready", "config.yaml\ndns_config.yaml\n");
    write_private(home() / "config.yaml", "mixed-port: 7901\n");  // moved in before the kill

    Outcome outcome = start();
    EXPECT_EQ(outcome.code, 1);
    EXPECT_FALSE(fs::exists(home() / ".restore-unfinished"));
    EXPECT_FALSE(fs::exists(home() / ".restore-swapping"));
    EXPECT_EQ(read_file(home() / "dns_config.yaml"), "enable: false\n");
    EXPECT_NE(outcome.err.find("an interrupted restore was undone"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("an interrupted restore was finished"), std::string::npos) << outcome.err;
}

// The temporary file that the writer `pid` has beside `target`, if any.
std::optional<fs::path> temporary_of(const fs::path& target, pid_t pid) {
    const std::string prefix = target.stem().string() + ".tmp-" + std::to_string(pid) + "-";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
        if (entry.path().filename().string().starts_with(prefix)) return entry.path();
    }
    return std::nullopt;
}

// A writer of `target` caught in the middle of a write by `signal`: killed
// there (SIGKILL), or stopped there and so still alive (SIGSTOP).
struct CutWrite {
    std::unique_ptr<Child> writer;
    fs::path temporary;
};

std::optional<CutWrite> cut_a_write(const fs::path& target, std::size_t bytes, int signal,
                                    const fs::path& logs) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto writer = std::make_unique<Child>(
            NORVANE_ATOMIC_WRITER, std::map<std::string, std::optional<std::string>>{}, logs / "writer.out",
            logs / "writer.err", std::vector<std::string>{target.string(), std::to_string(bytes)});
        const pid_t pid = writer->pid();
        // Caught once some of the write is in its temporary file.
        auto writing = [&] {
            std::error_code ec;
            auto left = temporary_of(target, pid);
            return left && fs::file_size(*left, ec) > 0 && !ec;
        };
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!writing() && std::chrono::steady_clock::now() < give_up) {
        }
        ::kill(pid, signal);
        if (signal == SIGKILL) {
            writer->wait_for(10s);
        } else {
            int status = 0;
            ::waitpid(pid, &status, WUNTRACED);
        }
        // Too late when the write had already been renamed into place.
        if (auto left = temporary_of(target, pid)) return CutWrite{std::move(writer), *left};
    }
    return std::nullopt;
}

// Writes cut off by a kill leave their temporary files, megabytes of them,
// and an import cut off before "profiles.yaml" listed its files leaves those
// it recorded: the next start removes them with one line, and keeps what a
// live writer is writing, the files themselves, every file a profile lists
// and a file of an import's shape that no import recorded.
TEST_F(ProgramStart, TheNextStartRemovesWhatWritesCutOffByAKillLeftBehind) {
    fs::create_directories(home() / "profiles");
    write_private(home() / "profiles.yaml",
                  "current: RListed00001\nitems:\n"
                  "  - {uid: RListed00001, type: local, name: Mine, file: RListed00001.yaml}\n");
    write_private(home() / "profiles" / "mUnlisted001.yaml", "# an import's merge item\n");
    write_private(home() / "profiles" / "sUnlisted001.js", "// an import's script item\n");
    write_private(home() / "profiles" / "notes.yaml", "# the user's own\n");
    write_private(home() / "profiles" / "rUsersOwn001.yaml", "# the user's own, named like an import's\n");
    write_private(home() / "profile-imports.pending", "files:\n- mUnlisted001.yaml\n- sUnlisted001.js\n");

    constexpr std::size_t kLarge = 3 << 20;
    struct Cut {
        fs::path target;
        int signal;
    };
    const Cut cuts[] = {
        {home() / "profiles" / "RListed00001.yaml", SIGKILL},
        {home() / "pallow.yaml", SIGKILL},
        {home() / "config.yaml", SIGSTOP},
    };
    std::vector<CutWrite> cut;
    for (const Cut& c : cuts) {
        write_private(c.target, std::string(kLarge, 'a'));
        auto done = cut_a_write(c.target, kLarge, c.signal, tmp_.path());
        ASSERT_TRUE(done) << "no write of " << c.target << " was caught in the middle";
        cut.push_back(std::move(*done));
    }

    Outcome outcome = start();
    EXPECT_EQ(outcome.code, 1);  // no display; the files are seen to before that

    EXPECT_FALSE(fs::exists(cut[0].temporary));
    EXPECT_FALSE(fs::exists(cut[1].temporary));
    EXPECT_TRUE(fs::exists(cut[2].temporary)) << "a live writer's file was removed";
    for (const Cut& c : cuts) {
        std::string text = read_file(c.target);
        EXPECT_TRUE(text == std::string(kLarge, 'a') || text == std::string(kLarge, 'b'))
            << c.target << ": " << text.size() << " bytes";
    }
    EXPECT_FALSE(fs::exists(home() / "profiles" / "mUnlisted001.yaml"));
    EXPECT_FALSE(fs::exists(home() / "profiles" / "sUnlisted001.js"));
    EXPECT_EQ(read_file(home() / "profiles" / "notes.yaml"), "# the user's own\n");
    EXPECT_EQ(read_file(home() / "profiles" / "rUsersOwn001.yaml"),
              "# the user's own, named like an import's\n");

    std::vector<std::string> said;
    for (const auto& line : lines_of(outcome.err)) {
        if (line.find("removed what writes cut off") != std::string::npos) said.push_back(line);
    }
    ASSERT_EQ(said.size(), 1u) << outcome.err;
    for (const fs::path& gone :
         {cut[0].temporary, cut[1].temporary, home() / "profiles" / "mUnlisted001.yaml",
          home() / "profiles" / "sUnlisted001.js"}) {
        EXPECT_NE(said[0].find(fs::relative(gone, home()).string()), std::string::npos) << gone << "\n"
                                                                                        << said[0];
    }
}

// A backup cut off by a kill leaves its staging folder in the temporary
// folder and an unfinished copy in the backup folder: the next start removes
// those whose writer is gone, and keeps a folder of the same name that no
// writer of ours marked and every whole archive.
TEST_F(ProgramStart, TheNextStartRemovesWhatACutOffBackupLeft) {
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    std::string boot = read_file("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && boot.back() == '\n') boot.pop_back();
    ASSERT_FALSE(boot.empty());

    const fs::path staging = temp() / "norvane-backup-cut001";
    fs::create_directories(staging);
    write_private(staging / ".writer", fmt::format("norvane staging folder\n{} 1 {}\n", ended, boot));
    write_private(staging / "config.yaml", "mixed-port: 7890\n");
    const fs::path unmarked = temp() / "norvane-restore-mine";
    fs::create_directories(unmarked);
    write_private(unmarked / "notes.txt", "the user's own\n");

    const fs::path backups = home() / "norvane-backup";
    fs::create_directories(backups);
    write_private(backups / "whole.zip", "a whole archive");
    constexpr std::size_t kLarge = 3 << 20;
    write_private(backups / "cut.zip", std::string(kLarge, 'a'));
    auto cut = cut_a_write(backups / "cut.zip", kLarge, SIGKILL, tmp_.path());
    ASSERT_TRUE(cut) << "no copy into the backup folder was caught in the middle";

    Outcome outcome = start();
    EXPECT_EQ(outcome.code, 1);  // no display; the files are seen to before that

    EXPECT_FALSE(fs::exists(staging)) << outcome.err;
    EXPECT_EQ(read_file(unmarked / "notes.txt"), "the user's own\n");
    EXPECT_FALSE(fs::exists(cut->temporary)) << outcome.err;
    EXPECT_EQ(read_file(backups / "whole.zip"), "a whole archive");
}

}  // namespace
}  // namespace norvane::testing
