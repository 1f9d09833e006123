#include "src/platform/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

ProcessOutput run_ok(ProcessCommand command) {
    auto out = run_process(command);
    EXPECT_TRUE(out) << out.error().render();
    return out.value_or(ProcessOutput{});
}

TEST(RunProcess, PassesArgumentsAsTheyAreWithoutAShell) {
    const std::vector<std::string> args = {"a b", "$HOME", "; echo injected", "'quoted'", "*", ""};
    std::vector<std::string> printf_args = {"[%s]\\n"};
    printf_args.insert(printf_args.end(), args.begin(), args.end());
    auto out = run_ok({"printf", printf_args, {}});
    EXPECT_EQ(out.stdout_text, "[a b]\n[$HOME]\n[; echo injected]\n['quoted']\n[*]\n[]\n");
    EXPECT_TRUE(out.success());
}

TEST(RunProcess, ReportsExitStatusSignalsAndBothStreams) {
    struct Case {
        std::string script;
        int exit_code, term_signal;
        std::string out, err;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", 3, 0, "out\n", "err\n"},
        {"printf partial; kill -TERM $$", -1, SIGTERM, "partial", ""},
        // No terminal: standard input is empty.
        {"cat; echo done", 0, 0, "done\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto out = run_ok({"sh", {"-c", c.script}, {}});
        EXPECT_EQ(out.exit_code, c.exit_code);
        EXPECT_EQ(out.term_signal, c.term_signal);
        EXPECT_EQ(out.stdout_text, c.out);
        EXPECT_EQ(out.stderr_text, c.err);
    }
}

TEST(RunProcess, CollectsLargeOutputOnBothStreamsWithoutStalling) {
    // Far more than a pipe buffer on each stream, the error stream first.
    auto out = run_ok({"sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"}, {}});
    EXPECT_EQ(out.stdout_text.size(), 300000u);
    EXPECT_EQ(out.stderr_text.size(), 300000u);
}

TEST(RunProcess, RunsInTheWorkingFolder) {
    TempDir tmp;
    auto out = run_ok({"pwd", {}, tmp.path()});
    EXPECT_EQ(out.stdout_text, fs::canonical(tmp.path()).string() + "\n");
}

TEST(RunProcess, HandsNoDescriptorOfOursToTheChild) {
    // The child's descriptors, seen from inside: 0, 1, 2 and the one ls opens to read the list.
    auto out = run_ok({"ls", {"/proc/self/fd"}, {}});
    std::istringstream lines(out.stdout_text);
    std::vector<std::string> fds;
    for (std::string l; std::getline(lines, l);) fds.push_back(l);
    EXPECT_LE(fds.size(), 4u) << out.stdout_text;
}

TEST(RunProcess, FailsWhenTheProgramCannotStart) {
    TempDir tmp;
    struct Case {
        ProcessCommand command;
        std::string message;
    };
    const Case cases[] = {
        {{"norvane-no-such-program", {}, {}},
         "failed to start \"norvane-no-such-program\": No such file or directory"},
        {{"pwd", {}, tmp.path() / "missing"}, "failed to start \"pwd\": No such file or directory"},
        {{"", {}, {}}, "failed to start a program: no program given"},
    };
    for (const auto& c : cases) {
        auto out = run_process(c.command);
        ASSERT_FALSE(out) << c.command.program;
        EXPECT_EQ(out.error().render(), c.message);
    }
}

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// A program killed while it waits for one it started (the core's check of a
// configuration, for example) takes that one with it, whichever way it waited.
// A bounded run takes along what the started one started in turn (the
// user's start-up script and the programs it runs), also when the started
// one has already ended, and also when the program ends in order.
TEST(RunProcess, ChildEndsWithTheProgramThatStartedIt) {
    TempDir tmp;
    // Orphans come back to this test, so that it can see them end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    constexpr const char* kStartsAndEnds = "sleep 30 & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"";
    struct Case {
        const char* name;
        bool bounded;
        // Writes the pid to watch to the file named by $1.
        const char* script;
        // The program ends by itself once the pid is written; else it is killed.
        bool ends_in_order = false;
    } cases[] = {
        {"unbounded", false, "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 30"},
        {"bounded", true, "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 30"},
        {"bounded, started by the started one", true,
         "sleep 30 & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; wait"},
        {"bounded, started by one that has ended", true, kStartsAndEnds},
        {"bounded, started by one that has ended, the program ends in order", true, kStartsAndEnds, true},
        {"bounded, started with its output elsewhere by one that has ended", true,
         "sleep 30 >/dev/null 2>&1 & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pid_file = tmp.path() / fmt::format("case-{}.pid", &c - cases);
        const pid_t program = ::fork();
        if (program == 0) {
            ProcessCommand command{"sh", {"-c", c.script, "sh", pid_file.string()}, {}};
            std::thread([command, bounded = c.bounded] {
                if (bounded) {
                    (void)run_bounded_process(command, std::chrono::seconds(60));
                } else {
                    (void)run_process(command);
                }
            }).detach();
            if (!c.ends_in_order) {
                while (true) ::pause();
            }
            (void)wait_until([&] { return fs::exists(pid_file); });
            // Not std::exit: this copy of a test process with other threads
            // would run destructors of state those threads held locked.
            ::_exit(0);
        }
        ASSERT_GT(program, 0);
        pid_t started = 0;
        ASSERT_TRUE(wait_until([&] {
            std::ifstream in(pid_file);
            return static_cast<bool>(in >> started);
        }));
        // The leader of the started one's own group (a bounded run's), if any.
        const pid_t leader = ::getpgid(started);
        if (!c.ends_in_order) ::kill(program, SIGKILL);
        ASSERT_EQ(::waitpid(program, nullptr, 0), program);
        // Reaped here soon, long before its own 30 s: it ended with the
        // program. The chain of wake-ups behind that (the leader's death
        // signal, its kill of the group, the re-parenting) can take a loaded
        // machine well over 100 ms, so the bound is generous.
        bool ended = false;
        for (int i = 0; i < 5000 && !ended; ++i) {
            ended = ::waitpid(started, nullptr, WNOHANG) == started;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(ended);
        if (!ended) {
            ::kill(started, SIGKILL);
            ::waitpid(started, nullptr, 0);
        }
        // Whatever else of the group came back here is reaped, too.
        if (leader > 0 && leader != ::getpgrp() && leader != started) {
            ::kill(-leader, SIGKILL);
            while (::waitpid(-leader, nullptr, 0) > 0) {
            }
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(SpawnDetached, StartsInASessionOfItsOwnAndIsReaped) {
    TempDir tmp;
    const fs::path marker = tmp.path() / "session";
    // The program records its session id; a session leader's id is its pid.
    auto pid =
        spawn_detached({"sh",
                        {"-c",
                         "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; echo $sid > tmp && "
                         "mv tmp session"},
                        tmp.path()});
    ASSERT_TRUE(pid) << pid.error().render();
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }));
    std::ifstream in(marker);
    pid_t sid = 0;
    in >> sid;
    EXPECT_EQ(sid, *pid);
    // Once it has ended nothing of it is left, not even a zombie.
    EXPECT_TRUE(wait_until([&] { return process_state(*pid) == '\0'; })) << process_state(*pid);
}

TEST(SpawnDetached, FailsWhenTheProgramCannotStart) {
    auto pid = spawn_detached({"norvane-no-such-program", {}, {}});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().render(), "failed to start \"norvane-no-such-program\": No such file or directory");
}

}  // namespace
}  // namespace norvane::platform
