#include "src/platform/child_process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "src/platform/testing/busy_processor.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/stamped_process.hpp"

namespace norvane::platform {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::mutex mutex;
    std::vector<std::pair<ChildStream, std::string>> lines;
    std::promise<ChildExit> exit;
};

Result<std::shared_ptr<ChildProcess>> start(std::string script, Seen& seen,
                                            std::vector<std::pair<std::string, std::string>> env = {}) {
    ChildCommand command{"/bin/sh", {"-c", std::move(script)}, std::move(env)};
    ChildEvents events;
    events.on_line = [&seen](ChildStream stream, std::string_view line) {
        std::lock_guard lock(seen.mutex);
        seen.lines.emplace_back(stream, std::string(line));
    };
    events.on_exit = [&seen](ChildExit exit) { seen.exit.set_value(exit); };
    return ChildProcess::spawn(command, std::move(events));
}

TEST(ChildProcess, DeliversEveryLineThenHowTheChildEnded) {
    struct Case {
        std::string script;
        std::vector<std::pair<ChildStream, std::string>> lines;
        std::optional<int> code, signal;
    } cases[] = {
        {"printf 'one\\r\\ntwo\\n'; printf 'err\\n' >&2; printf 'last'; exit 3",
         {{ChildStream::Stdout, "one"},
          {ChildStream::Stdout, "two"},
          {ChildStream::Stderr, "err"},
          {ChildStream::Stdout, "last"}},
         3,
         std::nullopt},
        {"echo \"$NV_CHILD_TEST\"; kill -9 $$", {{ChildStream::Stdout, "given"}}, std::nullopt, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Seen seen;
        auto child = start(c.script, seen, {{"NV_CHILD_TEST", "given"}});
        ASSERT_TRUE(child) << child.error().render();
        auto ended = seen.exit.get_future();
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
        ChildExit exit = ended.get();
        EXPECT_EQ(exit.code, c.code);
        EXPECT_EQ(exit.signal, c.signal);
        std::lock_guard lock(seen.mutex);
        // The order between the two streams is not fixed; within each it is.
        for (ChildStream stream : {ChildStream::Stdout, ChildStream::Stderr}) {
            std::vector<std::string> got, want;
            for (const auto& [s, l] : seen.lines)
                if (s == stream) got.push_back(l);
            for (const auto& [s, l] : c.lines)
                if (s == stream) want.push_back(l);
            EXPECT_EQ(got, want);
        }
        EXPECT_TRUE((*child)->exited());
        EXPECT_TRUE((*child)->kill()) << "a kill after the end succeeds";
    }
}

TEST(ChildProcess, AProgramThatCannotRunFailsTheStart) {
    ChildCommand command{"/nonexistent/pallow-mihomo", {}, {}};
    auto child = ChildProcess::spawn(command, {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().render(),
              "failed to start \"/nonexistent/pallow-mihomo\": No such file or directory");
}

// What the child started in its group ends with it, and the child's end is
// told once that has ended too: a killed process runs on until the system
// has ended it, and on a busy processor that takes a while.
TEST(ChildProcess, WhatTheChildStartedEndsWithIt) {
    // The child prints the stamp of the one it started: the test sees that
    // one end whoever reaps it, and never takes another process with its id
    // for it.
    const std::string starts =
        std::string(testing::kStampFunction) + "sleep 30 &\nstamp $! started && cat started\n";
    // The one it started ignores SIGTERM from before it is told of, and the
    // child has its own trap in place by then: the test's signal can come
    // the moment the line is read.
    const std::string starts_deaf =
        std::string(testing::kStampFunction) +
        "trap 'exit 0' TERM\n(trap '' TERM; : > deaf; exec sleep 30) &\n"
        "while [ ! -e deaf ]; do sleep 0.01; done\nstamp $! started && cat started\n";
    enum class End { Killed, Asked, Own };
    struct Case {
        const char* what;
        std::string script;
        End end;
        std::optional<int> code, signal;
    } cases[] = {
        {"killed", starts + "wait", End::Killed, std::nullopt, SIGKILL},
        {"asked to end while its own child ignores SIGTERM", starts_deaf + "while :; do sleep 0.02; done",
         End::Asked, 0, std::nullopt},
        {"ended on its own", starts + "sleep 0.5; exit 3", End::Own, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        Seen seen;
        auto child =
            start("cd \"$NV_CHILD_DIR\" && " + c.script, seen, {{"NV_CHILD_DIR", dir.path().string()}});
        ASSERT_TRUE(child);
        std::optional<testing::StampedProcess> grandchild;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!grandchild && std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(seen.mutex);
                pid_t pid = 0;
                std::uint64_t start_ticks = 0;
                if (!seen.lines.empty() &&
                    std::istringstream(seen.lines.front().second) >> pid >> start_ticks)
                    grandchild.emplace(pid, start_ticks);
            }
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(grandchild);
        testing::BusyProcessor busy({grandchild->pid()});
        if (c.end == End::Killed) ASSERT_TRUE((*child)->kill());
        if (c.end == End::Asked) ASSERT_TRUE((*child)->terminate(30s));
        auto ended = seen.exit.get_future();
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(grandchild->ended()) << "the child's end was told while its own child still ran";
        ChildExit exit = ended.get();
        EXPECT_EQ(exit.code, c.code);
        EXPECT_EQ(exit.signal, c.signal);
        EXPECT_TRUE(grandchild->wait_ended(10s)) << "the child's own child outlived the child";
    }
}

// An asked end: SIGTERM to the child's group first, SIGKILL only once the
// grace has passed, also when nobody holds the child any more by then.
TEST(ChildProcess, AnAskedEndIsSIGTERMToTheGroupAndAKillOnlyAfterTheGrace) {
    struct Case {
        const char* what;
        std::string script;
        std::chrono::milliseconds grace;
        bool drop_handle;
        std::optional<int> code, signal;
        // Lines the child and its own child wrote on SIGTERM.
        std::vector<std::string> told;
    } cases[] = {
        // Its own child in the group is asked too; the script ends on it.
        {"ends on SIGTERM",
         "(trap 'echo child-term; exit 0' TERM; echo up; while :; do sleep 0.02; done) & c=$!; "
         "trap 'wait $c; echo term; exit 7' TERM; echo up; while :; do sleep 0.02; done",
         30000ms,
         false,
         7,
         std::nullopt,
         {"child-term", "term"}},
        {"ignores SIGTERM",
         "trap 'echo term' TERM; echo up; while :; do sleep 0.02; done",
         300ms,
         false,
         std::nullopt,
         SIGKILL,
         {"term"}},
        {"ignores SIGTERM, nobody waits",
         "trap 'echo term' TERM; echo up; while :; do sleep 0.02; done",
         300ms,
         true,
         std::nullopt,
         SIGKILL,
         {"term"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        auto child = start(c.script, seen);
        ASSERT_TRUE(child) << child.error().render();
        // Every process of the child has set up its answer to SIGTERM.
        const auto ups = static_cast<std::size_t>(std::count(c.told.begin(), c.told.end(), "child-term") + 1);
        auto up = [&] {
            std::lock_guard lock(seen.mutex);
            return static_cast<std::size_t>(std::count_if(seen.lines.begin(), seen.lines.end(),
                                                          [](const auto& l) { return l.second == "up"; })) ==
                   ups;
        };
        for (auto deadline = std::chrono::steady_clock::now() + 10s; !up();) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(2ms);
        }
        auto ended = seen.exit.get_future();
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE((*child)->terminate(c.grace));
        if (c.drop_handle) child->reset();
        ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
        const auto took = std::chrono::steady_clock::now() - asked;
        ChildExit exit = ended.get();
        EXPECT_EQ(exit.code, c.code);
        EXPECT_EQ(exit.signal, c.signal);
        if (c.signal) EXPECT_GE(took, c.grace);
        if (!c.signal) EXPECT_LT(took, c.grace);
        std::vector<std::string> told;
        {
            std::lock_guard lock(seen.mutex);
            // Standard error carries the shell's own word on each sleep SIGTERM ended.
            for (const auto& [stream, line] : seen.lines)
                if (stream == ChildStream::Stdout && line != "up") told.push_back(line);
        }
        std::sort(told.begin(), told.end());
        EXPECT_EQ(told, c.told);
        if (!c.drop_handle)
            EXPECT_TRUE((*child)->terminate(c.grace)) << "an asked end after the end succeeds";
    }
}

}  // namespace
}  // namespace norvane::platform
