#include "src/platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/stamped_process.hpp"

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

// Seconds a loaded machine needs for another process to start or end; the
// faults these waits catch never end at all.
bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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
// user's start-up script and the programs it runs) while it still holds the
// started one's output, also when the started one has already ended, and
// also when the program ends in order. What the started one started with
// its output elsewhere is a program the user meant to run on: it does.
TEST(RunProcess, ChildEndsWithTheProgramThatStartedIt) {
    TempDir tmp;
    // The script stamps what must end with the program in the file named by
    // $1, and what runs on in the one named by $2.
    const std::string with_helper =
        "nohup sleep 30 >/dev/null 2>&1 &\nawait_exec $! sleep\nstamp $! \"$2\"\n"
        "sleep 30 &\nstamp $! \"$1\"\n";
    struct Case {
        const char* name;
        bool bounded;
        std::string script;
        // The program ends by itself once the test watches the stamped ones; else it is killed.
        bool ends_in_order = false;
        bool helper = false;
        bool left_group = false;  // what must end is in a session of its own
    } cases[] = {
        {"unbounded", false, "stamp $$ \"$1\" && exec sleep 30"},
        {"bounded", true, "stamp $$ \"$1\" && exec sleep 30"},
        {"bounded, started by the started one", true, "sleep 30 &\nstamp $! \"$1\"\nwait"},
        {"bounded, started by one that has ended", true, "sleep 30 &\nstamp $! \"$1\""},
        {"bounded, started by one that has ended, the program ends in order", true,
         "sleep 30 &\nstamp $! \"$1\"", true},
        {"bounded, beside a helper, started by one still running", true, with_helper + "wait", false, true},
        {"bounded, beside a helper, started by one that has ended", true, with_helper, false, true},
        {"bounded, beside a helper, started by one that has ended, the program ends in order", true,
         with_helper, true, true},
        // Seventy levels down, each with its own output elsewhere once it
        // has started the next.
        {"bounded, far below the started one, in a session of its own", true,
         "deep() { if [ \"$2\" -gt 0 ]; then deep \"$1\" $(( $2 - 1 )) & exec >/dev/null 2>&1; wait; "
         "else setsid sleep 30 & await_exec $! sleep; stamp $! \"$1\"; exec >/dev/null 2>&1; wait; fi; }\n"
         "deep \"$1\" 70",
         false, false, true},
        {"bounded, in a session of its own, started by one that has ended", true,
         "setsid sleep 30 &\nawait_exec $! sleep\nstamp $! \"$1\"", false, false, true},
        {"bounded, in a session of its own, started by one that has ended, the program ends in order", true,
         "setsid sleep 30 &\nawait_exec $! sleep\nstamp $! \"$1\"", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto must_end_file = tmp.path() / fmt::format("case-{}.end", &c - cases);
        const auto runs_on_file = tmp.path() / fmt::format("case-{}.on", &c - cases);
        int go[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        const ProcessCommand command{
            "sh",
            {"-c", testing::kStampFunction + c.script, "sh", must_end_file.string(), runs_on_file.string()},
            {}};
        const pid_t program = ::fork();
        if (program == 0) {
            ::close(go[1]);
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
            char byte;
            (void)!::read(go[0], &byte, 1);
            // Not std::exit: this copy of a test process with other threads
            // would run destructors of state those threads held locked.
            ::_exit(0);
        }
        ::close(go[0]);
        ASSERT_GT(program, 0);
        std::optional<testing::StampedProcess> must_end, runs_on, leader;
        EXPECT_TRUE(wait_until(
            [&] { return (must_end = testing::StampedProcess::from_file(must_end_file)).has_value(); }));
        if (c.helper) {
            EXPECT_TRUE(wait_until(
                [&] { return (runs_on = testing::StampedProcess::from_file(runs_on_file)).has_value(); }));
        }
        // The leader of the started one's own group (a bounded run's).
        if (c.bounded && must_end && !c.left_group) leader = testing::group_leader_of(*must_end);
        EXPECT_FALSE(must_end && must_end->ended());
        EXPECT_FALSE(runs_on && runs_on->ended()) << "the helper ended before the program";
        if (c.ends_in_order) {
            EXPECT_EQ(::write(go[1], "x", 1), 1);
        } else {
            ::kill(program, SIGKILL);
        }
        ::close(go[1]);
        ASSERT_EQ(::waitpid(program, nullptr, 0), program);
        ASSERT_TRUE(must_end);
        ASSERT_EQ(c.helper, runs_on.has_value());
        ASSERT_EQ(c.bounded && !c.left_group, leader.has_value());
        // Seen ended soon, long before its own 30 s: it ended with the
        // program. The chain of wake-ups behind that (the leader's death
        // signal, its look at the group, the kill) can take a loaded machine
        // well over 100 ms, so the bound is generous.
        EXPECT_TRUE(must_end->wait_ended(std::chrono::seconds(10)));
        // The leader has done all it does at the end once it has ended itself.
        if (leader) EXPECT_TRUE(leader->wait_ended(std::chrono::seconds(10)));
        if (runs_on)
            EXPECT_FALSE(runs_on->wait_ended(std::chrono::milliseconds(200)))
                << "the helper ended with the program";
    }
}

// The start-up script ends just as the program does: its group's leader
// meets the pipe for the script's status without a reader before the
// program's end reaches it as a signal. Tracing the leader holds that signal
// back until then, so the order that a busy machine makes now and then comes
// every time.
TEST(RunProcess, WhatHoldsTheOutputEndsWhenTheScriptEndsJustAfterTheProgram) {
    TempDir tmp;
    const auto holder_file = tmp.path() / "holder";
    const auto go = tmp.path() / "go";
    const std::string script = std::string(testing::kStampFunction) +
                               "sleep 30 &\nstamp $! \"$1\"\nuntil [ -e \"$2\" ]; do sleep 0.01; done\n";
    const ProcessCommand command{"sh", {"-c", script, "sh", holder_file.string(), go.string()}, {}};
    const pid_t program = ::fork();
    if (program == 0) {
        std::thread([command] { (void)run_bounded_process(command, std::chrono::seconds(60)); }).detach();
        while (true) ::pause();
    }
    ASSERT_GT(program, 0);
    std::optional<testing::StampedProcess> holder, leader;
    EXPECT_TRUE(
        wait_until([&] { return (holder = testing::StampedProcess::from_file(holder_file)).has_value(); }));
    if (holder) leader = testing::group_leader_of(*holder);
    bool traced = leader && !leader->ended() && ::ptrace(PTRACE_SEIZE, leader->pid(), nullptr, nullptr) == 0;
    const int trace_error = errno;
    ::kill(program, SIGKILL);
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    ASSERT_TRUE(holder && leader);
    if (!traced) GTEST_SKIP() << "cannot trace the group's leader: " << std::strerror(trace_error);
    // The script ends now, after the program.
    std::ofstream{go};
    bool held = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t rc = ::waitpid(leader->pid(), &status, __WALL | WNOHANG);
        if (rc == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (rc != leader->pid() || !WIFSTOPPED(status)) break;
        const int stopped_by = WSTOPSIG(status);
        // The parent-death signal comes late: after the status has met the
        // pipe without a reader.
        const bool hold = stopped_by == SIGTERM && !held;
        held = held || hold;
        ::ptrace(PTRACE_CONT, leader->pid(), nullptr, hold ? 0 : stopped_by);
        if (stopped_by == SIGPIPE && held)
            ::syscall(SYS_pidfd_send_signal, leader->pidfd(), SIGTERM, nullptr, 0);
    }
    EXPECT_TRUE(holder->wait_ended(std::chrono::seconds(10)))
        << "what held the script's output outlived the program";
    EXPECT_TRUE(leader->wait_ended(std::chrono::seconds(10)));
}

// A program that makes itself unreadable (ssh-agent does) hides its
// descriptors from the group's leader, which runs as the same ordinary
// account. One that still holds the output is found by the output still
// being held once every holder that could be seen is gone, and ends with the
// program; one with its output elsewhere runs on.
TEST(RunProcess, AHolderWhoseDescriptorsCannotBeSeenEndsWithTheProgram) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the unreadable program is made with the x86-64 prctl call number";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as an ordinary account";
    constexpr uid_t kUser = 65534;
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    // PR_SET_DUMPABLE (4) to 0 through prctl (157), then a long sleep.
    const std::string unreadable = "perl -e 'syscall(157, 4, 0, 0, 0, 0) == 0 or exit 1; sleep 30'";
    struct Case {
        const char* name;
        std::string script;
        bool ends;
    } cases[] = {
        {"holding the output", unreadable + " &\nawait_exec $! perl\nstamp $! \"$1\"", true},
        {"with its output elsewhere", unreadable + " >/dev/null 2>&1 &\nawait_exec $! perl\nstamp $! \"$1\"",
         false},
        // Which of two unseen ones holds the output cannot be told: whatever
        // else goes, the one that holds it goes too.
        {"holding the output, started after another unreadable one", unreadable + " >/dev/null 2>&1 &\n" +
                                                                          unreadable +
                                                                          " &\nawait_exec $! perl\nstamp $! \"$1\"",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stamp_file = tmp.path() / fmt::format("case-{}", &c - cases);
        const ProcessCommand command{
            "sh", {"-c", testing::kStampFunction + c.script, "sh", stamp_file.string()}, {}};
        const pid_t program = ::fork();
        if (program == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0)
                ::_exit(1);
            std::thread([command] { (void)run_bounded_process(command, std::chrono::seconds(60)); }).detach();
            while (true) ::pause();
        }
        ASSERT_GT(program, 0);
        std::optional<testing::StampedProcess> helper;
        EXPECT_TRUE(wait_until([&] { return (helper = testing::StampedProcess::from_file(stamp_file)).has_value(); }));
        EXPECT_FALSE(helper && helper->ended());
        if (helper) {
            // Made unreadable, as the leader sees it.
            std::ifstream status("/proc/" + std::to_string(helper->pid()) + "/status");
            std::string text((std::istreambuf_iterator<char>(status)), {});
            EXPECT_NE(text.find("Uid:\t65534"), std::string::npos);
        }
        ::kill(program, SIGKILL);
        ASSERT_EQ(::waitpid(program, nullptr, 0), program);
        ASSERT_TRUE(helper);
        if (c.ends) {
            EXPECT_TRUE(helper->wait_ended(std::chrono::seconds(10))) << "what held the output outlived the program";
        } else {
            EXPECT_FALSE(helper->wait_ended(std::chrono::milliseconds(200))) << "the helper ended with the program";
        }
    }
}

TEST(SpawnDetached, StartsInASessionOfItsOwnAndIsReaped) {
    TempDir tmp;
    const fs::path marker = tmp.path() / "session";
    // The program records its session id (a session leader's id is its pid)
    // and its own stamp.
    auto pid = spawn_detached({"sh",
                               {"-c", std::string(testing::kStampFunction) +
                                          "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; "
                                          "stamp $$ self && echo $sid > tmp && mv tmp session"},
                               tmp.path()});
    ASSERT_TRUE(pid) << pid.error().render();
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }));
    std::ifstream in(marker);
    pid_t sid = 0;
    in >> sid;
    EXPECT_EQ(sid, *pid);
    auto self = testing::StampedProcess::from_file(tmp.path() / "self");
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid(), *pid);
    std::uint64_t start = 0;
    std::ifstream(tmp.path() / "self") >> sid >> start;
    // Once it has ended nothing of it is left, not even a zombie: its id
    // names no process any more, or one that started at another moment.
    EXPECT_TRUE(self->wait_ended(std::chrono::seconds(5)));
    EXPECT_TRUE(wait_until([&] { return testing::start_ticks_of(*pid) != start; })) << process_state(*pid);
}

TEST(SpawnDetached, FailsWhenTheProgramCannotStart) {
    auto pid = spawn_detached({"norvane-no-such-program", {}, {}});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().render(), "failed to start \"norvane-no-such-program\": No such file or directory");
}

}  // namespace
}  // namespace norvane::platform
