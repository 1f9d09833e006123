#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "src/platform/process.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/stamped_process.hpp"

namespace norvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessCommand sh(std::string script) {
    return {"/bin/sh", {"-c", std::move(script)}, {}};
}

TEST(BoundedProcess, CollectsOutputAndExitStatus) {
    struct Case {
        std::string script;
        std::optional<int> code;
        std::string out, err;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 0", 0, "out\n", "err\n"},
        {"printf 'no newline'; exit 3", 3, "no newline", ""},
        {"kill -9 $$", std::nullopt, "", ""},
        {"echo bye; kill -TERM $$", std::nullopt, "bye\n", ""},
    };
    for (const auto& c : cases) {
        auto run = run_bounded_process(sh(c.script), 10s);
        ASSERT_TRUE(run) << run.error().render();
        EXPECT_EQ(run->exit_code, c.code) << c.script;
        EXPECT_EQ(run->stdout_text, c.out) << c.script;
        EXPECT_EQ(run->stderr_text, c.err) << c.script;
        EXPECT_FALSE(run->timed_out);
    }
}

TEST(BoundedProcess, LargeOutputOnBothStreamsDoesNotStall) {
    auto run = run_bounded_process(sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"), 10s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->stdout_text.size(), 300000u);
    EXPECT_EQ(run->stderr_text.size(), 300000u);
}

TEST(BoundedProcess, OutputLimitKeepsTheLastLines) {
    auto run = run_bounded_process(
        sh("i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; echo \"err $i\" >&2; i=$((i+1)); done; "
           "echo fatal >&2"),
        10s, 1000);
    ASSERT_TRUE(run);
    EXPECT_LE(run->stdout_text.size(), 1000u);
    EXPECT_LE(run->stderr_text.size(), 1000u);
    EXPECT_TRUE(run->stdout_text.starts_with("line ")) << run->stdout_text;
    EXPECT_TRUE(run->stdout_text.ends_with("line 19999\n"));
    EXPECT_TRUE(run->stderr_text.starts_with("err ")) << run->stderr_text;
    EXPECT_TRUE(run->stderr_text.ends_with("err 19999\nfatal\n"));
}

TEST(BoundedProcess, AHungProgramAndWhatItStartedAreKilledAtTheLimit) {
    auto start = Clock::now();
    // The grandchild keeps the output pipes open: the kill must reach it too.
    auto run = run_bounded_process(sh("echo started; sleep 30 & sleep 30"), 200ms);
    ASSERT_TRUE(run);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(run->timed_out);
    EXPECT_FALSE(run->exit_code);
    EXPECT_EQ(run->stdout_text, "started\n");
}

TEST(BoundedProcess, ArgumentsAreNotParsedByAShell) {
    auto run = run_bounded_process({"/bin/echo", {"a b", "$(id)", "'q'"}, {}}, 10s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->stdout_text, "a b $(id) 'q'\n");
}

TEST(BoundedProcess, AMissingProgramFailsToStart) {
    auto run = run_bounded_process({"/nonexistent/core", {}, {}}, 1s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "failed to start \"/nonexistent/core\"");
}

TEST(BoundedOwnProcess, ReportsHowItsOwnProcessEndedWithItsStreamsOnDevNull) {
    // Each stream checked from inside: a pipe or a file of ours would show another name.
    const std::string streams =
        "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 9; done\n";
    struct Case {
        std::string script;
        std::optional<int> code;
    };
    const Case cases[] = {
        {streams + "exit 0", 0},
        {streams + "echo out; echo err >&2; exit 3", 3},
        {streams + "kill -9 $$", std::nullopt},
    };
    for (const auto& c : cases) {
        auto run = run_bounded_own_process(sh(c.script), 10s);
        ASSERT_TRUE(run) << run.error().render();
        EXPECT_EQ(run->exit_code, c.code) << c.script;
        EXPECT_FALSE(run->timed_out);
    }
}

// What the program started in its own group, holding its streams, does not
// keep the run going: the run is over when the program's own process is.
TEST(BoundedOwnProcess, IsOverOnceItsOwnProcessHasEnded) {
    testing::TempDir tmp;
    const auto stamp = tmp.path() / "helper";
    auto start = Clock::now();
    auto run = run_bounded_own_process(
        {"/bin/sh",
         {"-c", std::string(testing::kStampFunction) + "sleep 30 &\nstamp $! \"$1\"\nexit 4", "sh",
          stamp.string()},
         {}},
        60s);
    ASSERT_TRUE(run) << run.error().render();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->exit_code, 4);
    EXPECT_LT(Clock::now() - start, 30s);
    auto helper = testing::StampedProcess::from_file(stamp);
    ASSERT_TRUE(helper);
    EXPECT_FALSE(helper->ended()) << "the helper was ended with the run";
}

// At the limit the program and what is still in its group are ended; what
// left the group for a session of its own runs on.
TEST(BoundedOwnProcess, AtTheLimitItEndsWithItsGroup) {
    testing::TempDir tmp;
    auto start = Clock::now();
    auto run = run_bounded_own_process({"/bin/sh",
                                        {"-c",
                                         std::string(testing::kStampFunction) +
                                             "stamp $$ \"$1/self\"\nsleep 30 &\nstamp $! \"$1/groupmate\"\n"
                                             "setsid -f sh -c '" +
                                             testing::kStampFunction +
                                             "stamp $$ \"$1\"; exec sleep 30' sh \"$1/session\"\n"
                                             "until [ -e \"$1/session\" ]; do sleep 0.01; done\nsleep 30\n",
                                         "sh", tmp.path().string()},
                                        {}},
                                       2s);
    ASSERT_TRUE(run) << run.error().render();
    EXPECT_TRUE(run->timed_out);
    EXPECT_FALSE(run->exit_code);
    EXPECT_LT(Clock::now() - start, 20s);
    auto self = testing::StampedProcess::from_file(tmp.path() / "self");
    auto groupmate = testing::StampedProcess::from_file(tmp.path() / "groupmate");
    auto session = testing::StampedProcess::from_file(tmp.path() / "session");
    ASSERT_TRUE(self && groupmate && session) << "the script had not started all within the limit";
    EXPECT_TRUE(self->wait_ended(10s));
    EXPECT_TRUE(groupmate->wait_ended(10s));
    EXPECT_FALSE(session->wait_ended(200ms)) << "what left the group was ended with it";
}

// The run, given up on after `bound` (a run that never ends would hold the
// test up for good): nothing when it had not ended by then.
template <class Run>
std::optional<Run> run_within(std::function<Run()> body, std::chrono::seconds bound) {
    std::promise<Run> promise;
    auto ran = promise.get_future();
    std::thread([body = std::move(body), promise = std::move(promise)]() mutable {
        promise.set_value(body());
    }).detach();
    if (ran.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return ran.get();
}

// The script runs as the user, beside the leader of its group: one that
// stops its group or its leader, writes a status of its own into the
// leader's descriptors, or kills its leader is still ended, at the limit or
// at once, and the run is over; a core whose check does so too.
TEST(BoundedOwnProcess, AScriptThatTurnsOnItsGroupsLeaderIsStillEnded) {
    struct Case {
        const char* name;
        std::string script;
        bool own_process;
        bool at_limit;
    } cases[] = {
        {"stops its group", "kill -STOP 0", true, true},
        {"stops its leader", "kill -STOP $PPID\nsleep 30", true, true},
        {"writes a status into its leader's descriptors",
         "for fd in /proc/$PPID/fd/*; do case ${fd##*/} in 0|1|2) ;; *) printf '\\0\\0\\0\\0' >\"$fd\" ;; "
         "esac; done 2>/dev/null\nsleep 30",
         true, true},
        {"kills its leader", "kill -KILL $PPID\nsleep 30", true, false},
        {"a check that stops its group", "kill -STOP 0", false, true},
        {"a check that kills its leader", "kill -KILL $PPID\nsleep 30", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const auto stamp = tmp.path() / "self";
        const ProcessCommand command{
            "/bin/sh",
            {"-c", std::string(testing::kStampFunction) + "stamp $$ \"$1\"\n" + c.script, "sh",
             stamp.string()},
            {}};
        std::optional<bool> timed_out;
        if (c.own_process) {
            auto run = run_within<Result<OwnProcessRun>>(
                [command] { return run_bounded_own_process(command, 2s); }, 15s);
            if (!run) {
                ADD_FAILURE() << "the run did not end";
                continue;
            }
            ASSERT_TRUE(*run) << run->error().render();
            timed_out = (*run)->timed_out;
        } else {
            auto run =
                run_within<Result<BoundedRun>>([command] { return run_bounded_process(command, 2s); }, 15s);
            if (!run) {
                ADD_FAILURE() << "the run did not end";
                continue;
            }
            ASSERT_TRUE(*run) << run->error().render();
            timed_out = (*run)->timed_out;
        }
        EXPECT_EQ(timed_out, c.at_limit);
        auto self = testing::StampedProcess::from_file(stamp);
        ASSERT_TRUE(self) << "the script had not started within the limit";
        EXPECT_TRUE(self->wait_ended(10s)) << "the script outlived its run";
    }
}

// A script's trap that ends its helpers with "kill 0" reaches the leader of
// its group too. That is the script's word to its helpers, not the
// program's end: they get it as the script sent it, and have their time to
// clean up.
TEST(BoundedOwnProcess, ASignalTheScriptSendsItsOwnGroupIsNotTheProgramsEnd) {
    const std::string script =
        std::string(testing::kStampFunction) +
        "trap 'kill 0' EXIT\n"
        "sh -c 'trap \"sleep 0.1; echo cleaned > \\\"$1\\\"; exit\" TERM; "
        // Waits on a pipe of its own: no child of its own to leave behind.
        "mkfifo \"$1.fifo\"; exec 3<>\"$1.fifo\"; : > \"$1.ready\"; read x <&3' sh \"$1/cleaned\" &\n"
        "stamp $! \"$1/helper\"\n"
        "until [ -e \"$1/cleaned.ready\" ]; do sleep 0.01; done\n";
    for (bool own_process : {true, false}) {
        SCOPED_TRACE(own_process ? "the script's own process" : "a run with output");
        testing::TempDir tmp;
        const ProcessCommand command{"/bin/sh", {"-c", script, "sh", tmp.path().string()}, {}};
        if (own_process) {
            auto run = run_bounded_own_process(command, 10s);
            ASSERT_TRUE(run) << run.error().render();
            EXPECT_FALSE(run->timed_out);
        } else {
            auto run = run_bounded_process(command, 10s);
            ASSERT_TRUE(run) << run.error().render();
            EXPECT_FALSE(run->timed_out);
        }
        auto helper = testing::StampedProcess::from_file(tmp.path() / "helper");
        ASSERT_TRUE(helper);
        EXPECT_TRUE(helper->wait_ended(10s));
        std::ifstream cleaned(tmp.path() / "cleaned");
        std::string word;
        EXPECT_TRUE(cleaned >> word) << "the helper was ended before it could clean up";
        EXPECT_EQ(word, "cleaned");
    }
}

TEST(BoundedOwnProcess, AMissingProgramFailsToStart) {
    auto run = run_bounded_own_process({"/nonexistent/script", {}, {}}, 1s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "failed to start \"/nonexistent/script\"");
}

}  // namespace
}  // namespace norvane::platform
