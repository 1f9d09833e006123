#include "src/platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/stamped_process.hpp"
#include "src/platform/testing/temp_home.hpp"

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

// A copy of the test process standing in for the program: it runs `command`
// on a thread of its own, the way `run` says, and waits to be killed or told
// to end in order.
enum class RunKind { Unbounded, Output, OwnProcess };

class StandInProgram {
public:
    StandInProgram(const ProcessCommand& command, RunKind run) {
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            std::thread([command, run] {
                if (run == RunKind::Output) {
                    (void)run_bounded_process(command, std::chrono::seconds(60));
                } else if (run == RunKind::OwnProcess) {
                    (void)run_bounded_own_process(command, std::chrono::seconds(60));
                } else {
                    (void)run_process(command);
                }
            }).detach();
            char byte;
            (void)!::read(go[0], &byte, 1);
            // Not std::exit: this copy of a test process with other threads
            // would run destructors of state those threads held locked.
            ::_exit(0);
        }
        ::close(go[0]);
        go_ = go[1];
    }
    ~StandInProgram() {
        if (pid_ > 0) end(false);
    }
    bool started() const { return pid_ > 0; }
    // Our own child, not reaped yet: its id is its own.
    void end(bool in_order) {
        if (in_order) {
            EXPECT_EQ(::write(go_, "x", 1), 1);
        } else {
            ::kill(pid_, SIGKILL);
        }
        ::close(go_);
        EXPECT_EQ(::waitpid(pid_, nullptr, 0), pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

// Stamps of the processes a script started, each written by the script to
// a file of that name in the test's folder.
std::map<std::string, testing::StampedProcess> wait_for_stamps(const fs::path& folder,
                                                               const std::vector<std::string>& names) {
    std::map<std::string, testing::StampedProcess> stamps;
    for (const auto& name : names) {
        std::optional<testing::StampedProcess> stamp;
        EXPECT_TRUE(wait_until([&] {
            return (stamp = testing::StampedProcess::from_file(folder / name)).has_value();
        })) << name
            << " never started";
        if (stamp) stamps.emplace(name, std::move(*stamp));
    }
    return stamps;
}

// A program killed while it waits for one it started (the core's check of a
// configuration, for example) takes that one with it, whichever way it waited.
// A bounded run that is not over (its output not read to the end) takes
// along what is still in the started one's process group too, also when the
// started one has already ended, and also when the program ends in order.
TEST(RunProcess, ChildEndsWithTheProgramThatStartedIt) {
    struct Case {
        const char* name;
        RunKind run;
        std::string script;
        // The program ends in order once the test sees the stamped one; else it is killed.
        bool ends_in_order = false;
    } cases[] = {
        {"unbounded", RunKind::Unbounded, "stamp $$ \"$1\" && exec sleep 30"},
        {"bounded", RunKind::Output, "stamp $$ \"$1\" && exec sleep 30"},
        {"bounded, the program ends in order", RunKind::Output, "stamp $$ \"$1\" && exec sleep 30", true},
        {"bounded, started by the started one", RunKind::Output, "sleep 30 &\nstamp $! \"$1\"\nwait"},
        {"bounded, holding the output of the started one that has ended", RunKind::Output,
         "sleep 30 &\nstamp $! \"$1\""},
        {"bounded, holding the output of the started one that has ended, the program ends in order",
         RunKind::Output, "sleep 30 &\nstamp $! \"$1\"", true},
        // The run is not over while the started one runs: its whole group is the run's.
        {"bounded, with its output elsewhere beside the started one still running", RunKind::Output,
         "sleep 30 >/dev/null 2>&1 &\nawait_exec $! sleep\nstamp $! \"$1\"\nwait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto stamp_file = tmp.path() / "must-end";
        StandInProgram program(
            {"sh", {"-c", testing::kStampFunction + c.script, "sh", stamp_file.string()}, {}}, c.run);
        ASSERT_TRUE(program.started());
        std::optional<testing::StampedProcess> must_end;
        EXPECT_TRUE(wait_until(
            [&] { return (must_end = testing::StampedProcess::from_file(stamp_file)).has_value(); }));
        // The leader of the started one's own group (a bounded run's).
        std::optional<testing::StampedProcess> leader;
        if (c.run != RunKind::Unbounded && must_end) leader = testing::group_leader_of(*must_end);
        EXPECT_FALSE(must_end && must_end->ended());
        program.end(c.ends_in_order);
        ASSERT_TRUE(must_end);
        ASSERT_EQ(c.run != RunKind::Unbounded, leader.has_value());
        // Seen ended soon, long before its own 30 s: it ended with the
        // program. The chain of wake-ups behind that (the leader's death
        // signal, the kill) can take a loaded machine well over 100 ms, so
        // the bound is generous.
        EXPECT_TRUE(must_end->wait_ended(std::chrono::seconds(10)));
        if (leader) EXPECT_TRUE(leader->wait_ended(std::chrono::seconds(10)));
    }
}

// A run of a program's own process (the user's start-up script) is over
// once that process has ended. What the script started, however it started
// it, is the user's: it runs on when the program ends, in order or by a
// kill. A script still running when the program ends is ended, with what is
// still in its process group; what left the group for a session of its own
// runs on.
TEST(RunProcess, AnOwnProcessRunEndsWithTheProgramOnlyWhileItsOwnProcessRuns) {
    // Stamps itself in the file named by $1, then runs as a helper would.
    const std::string helper =
        std::string("#!/bin/sh\n") + testing::kStampFunction + "stamp $$ \"$1\"\nexec sleep 30\n";
    const std::string helpers =
        "nohup \"$2\" \"$1/nohup\" &\n"
        "\"$2\" \"$1/background\" &\n"
        "setsid -f \"$2\" \"$1/session\"\n"
        // A daemon: forked twice, in a session of its own, keeping its streams.
        "( setsid \"$2\" \"$1/daemon\" & )\n";
    struct Case {
        const char* name;
        std::string script;
        bool ends_in_order;
        std::vector<std::string> must_end, runs_on;
    } cases[] = {
        {"still running, killed",
         "stamp $$ \"$1/script\"\nsleep 30 &\nstamp $! \"$1/groupmate\"\n" + helpers + "wait\n",
         false,
         {"script", "groupmate", "nohup", "background"},
         {"session", "daemon"}},
        {"still running, ends in order",
         "stamp $$ \"$1/script\"\nsleep 30 &\nstamp $! \"$1/groupmate\"\n" + helpers + "wait\n",
         true,
         {"script", "groupmate", "nohup", "background"},
         {"session", "daemon"}},
        {"ended, killed", helpers, false, {}, {"nohup", "background", "session", "daemon"}},
        {"ended, ends in order", helpers, true, {}, {"nohup", "background", "session", "daemon"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        testing::write_file(tmp.path() / "helper", helper);
        fs::permissions(tmp.path() / "helper", fs::perms::owner_all);
        // The script itself, whose end the test sees.
        const std::string script = std::string(testing::kStampFunction) + "stamp $$ \"$1/self\"\n" + c.script;
        StandInProgram program(
            {"sh", {"-c", script, "sh", tmp.path().string(), (tmp.path() / "helper").string()}, {}},
            RunKind::OwnProcess);
        ASSERT_TRUE(program.started());
        std::vector<std::string> all = c.must_end;
        all.insert(all.end(), c.runs_on.begin(), c.runs_on.end());
        all.push_back("self");
        auto stamps = wait_for_stamps(tmp.path(), all);
        ASSERT_EQ(stamps.size(), all.size());
        const bool script_ends = c.must_end.empty();
        if (script_ends) {
            ASSERT_TRUE(stamps.at("self").wait_ended(std::chrono::seconds(30)));
        } else {
            ASSERT_FALSE(stamps.at("self").ended());
        }
        for (const auto& name : all)
            if (name != "self") ASSERT_FALSE(stamps.at(name).ended()) << name;
        program.end(c.ends_in_order);
        for (const auto& name : c.must_end)
            EXPECT_TRUE(stamps.at(name).wait_ended(std::chrono::seconds(10)))
                << name << " outlived the program";
        for (const auto& name : c.runs_on)
            EXPECT_FALSE(stamps.at(name).wait_ended(std::chrono::milliseconds(200)))
                << name << " ended with the program";
        // The stamps end what the test started as they go.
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

// A stamp's process has ended only when the system shows it has: gone, its
// id given to a process that started later or in another boot, or a zombie
// its parent has not collected yet (a program killed outright under a
// parent that collects late runs nothing any more).
TEST(ProcessStamp, EndedOnlyWhenTheSystemShowsTheStampedProcessEnded) {
    const ProcessStamp self = *this_process_stamp();
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    const auto child_ticks = testing::start_ticks_of(child);
    ASSERT_TRUE(child_ticks);
    const ProcessStamp zombie{child, *child_ticks, self.boot_id};
    struct Case {
        const char* what;
        ProcessStamp stamp;
        bool ended;
    };
    const Case cases[] = {
        {"this process, running", self, false},
        {"its id, started at another moment", {self.pid, self.start_ticks + 1, self.boot_id}, true},
        {"its id, in another boot", {self.pid, self.start_ticks, self.boot_id + "-other"}, true},
        {"an ended child its parent has not collected", zombie, true},
    };
    for (const auto& c : cases) EXPECT_EQ(process_stamp_ended(c.stamp), c.ended) << c.what;
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(process_stamp_ended(zombie)) << "a collected child";
}

}  // namespace
}  // namespace norvane::platform
