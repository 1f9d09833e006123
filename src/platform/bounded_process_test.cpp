#include <gtest/gtest.h>

#include <chrono>

#include "src/platform/process.hpp"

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

}  // namespace
}  // namespace norvane::platform
