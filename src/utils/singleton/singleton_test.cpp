#include "src/utils/singleton/singleton.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "src/platform/process.hpp"
#include "src/platform/testing/env_fixture.hpp"

extern char** environ;

namespace norvane::singleton {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// One run of the probe program to its end: its printed outcome and exit code.
struct ProbeRun {
    std::string outcome;
    int exit_code;
};

ProbeRun run_probe(std::vector<std::string> args = {}) {
    auto out = platform::run_process({SINGLETON_PROBE, std::move(args), {}});
    EXPECT_TRUE(out) << out.error().render();
    if (!out) return {};
    std::string text = out->stdout_text;
    if (text.ends_with('\n')) text.pop_back();
    return {text, out->exit_code};
}

// A probe that holds the lock until its standard input is closed.
class HoldingProbe {
public:
    HoldingProbe() {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(SINGLETON_PROBE), const_cast<char*>("hold"), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, SINGLETON_PROBE, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~HoldingProbe() { release(); }

    // The first line the probe printed.
    std::string first_line() {
        std::string line;
        char c;
        while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // Lets the probe end and waits for it.
    int release() {
        if (pid_ <= 0) return -1;
        ::close(stdin_);
        ::close(stdout_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

class SingletonTest : public ::testing::Test {
protected:
    TempDir tmp_;
    fs::path data_ = tmp_.path() / "data";
    fs::path home_ = data_ / "com.norvane.pallow";
    fs::path lock_ = home_ / "singleton-instance.lock";
    ScopedEnv data_home_{"XDG_DATA_HOME", data_.string()};
};

TEST_F(SingletonTest, ASecondProcessFindsTheFirstRunning) {
    HoldingProbe first;
    ASSERT_EQ(first.first_line(), "Primary");

    auto second = run_probe();
    EXPECT_EQ(second.outcome, "Secondary");
    EXPECT_EQ(second.exit_code, 0);

    // Once the first has ended, the next start is the first instance again.
    EXPECT_EQ(first.release(), 0);
    EXPECT_EQ(run_probe().outcome, "Primary");
}

TEST_F(SingletonTest, FirstStartCreatesAPrivateHomeAndLockFile) {
    EXPECT_EQ(run_probe().outcome, "Primary");
    EXPECT_EQ(mode_of(data_), 0700u);
    EXPECT_EQ(mode_of(home_), 0700u);
    EXPECT_EQ(mode_of(lock_), 0600u);
    EXPECT_EQ(fs::file_size(lock_), 0u);
}

TEST_F(SingletonTest, AWidenedLockFileIsMadePrivateAgain) {
    fs::create_directories(home_);
    std::ofstream(lock_).close();
    ::chmod(lock_.c_str(), 0666);
    EXPECT_EQ(run_probe().outcome, "Primary");
    EXPECT_EQ(mode_of(lock_), 0600u);
}

TEST_F(SingletonTest, ASecondAttemptInTheSameProcessFails) {
    auto run = run_probe({"twice"});
    EXPECT_EQ(run.outcome, "Primary\nfailure: singleton lock is already initialized");
    EXPECT_EQ(run.exit_code, 1);
}

TEST_F(SingletonTest, RefusesLockFilesThatAreNotPlainPrivateFiles) {
    const std::string not_ordinary =
        "failed to initialize singleton lock: current-user lock is not an ordinary, single-link file";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"a folder", [&] { fs::create_directories(lock_); }, not_ordinary},
        {"a link to a file",
         [&] {
             fs::create_directories(home_);
             std::ofstream(tmp_.path() / "target").close();
             fs::create_symlink(tmp_.path() / "target", lock_);
         },
         not_ordinary},
        {"a file with a second link",
         [&] {
             fs::create_directories(home_);
             std::ofstream(lock_).close();
             fs::create_hard_link(lock_, tmp_.path() / "second-link");
         },
         not_ordinary},
        {"a home folder that is a file",
         [&] {
             fs::create_directories(data_);
             std::ofstream(home_).close();
         },
         fmt::format("failed to initialize singleton lock: failed to create folder \"{}\": Not a directory",
                     home_.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data_);
        fs::remove(tmp_.path() / "second-link");
        c.plant();
        auto result = runtime::global().block_on(acquire_singleton_instance());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().render(), c.failure);
    }
}

TEST_F(SingletonTest, RefusesALockFileOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another user";
    fs::create_directories(home_);
    std::ofstream(lock_).close();
    ASSERT_EQ(::chown(lock_.c_str(), 65534, 65534), 0);
    auto result = runtime::global().block_on(acquire_singleton_instance());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(),
              "failed to initialize singleton lock: current-user lock belongs to a different user");
}

TEST_F(SingletonTest, FailsWhenTheHomeFolderIsUnknown) {
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    auto result = runtime::global().block_on(acquire_singleton_instance());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(),
              "failed to resolve singleton instance record path: Failed to get the app home directory");
}

}  // namespace
}  // namespace norvane::singleton
