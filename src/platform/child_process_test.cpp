#include "src/platform/child_process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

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

TEST(ChildProcess, WhatTheChildStartedEndsWithIt) {
    struct Case {
        const char* what;
        const char* script;
        bool kill;  // ended by our kill, else on its own
        std::optional<int> signal;
    } cases[] = {
        {"killed", "sleep 30 & echo $!; wait", true, SIGKILL},
        {"ended on its own", "sleep 30 & echo $!; sleep 0.2; exit 3", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        auto child = start(c.script, seen);
        ASSERT_TRUE(child);
        pid_t grandchild = 0;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!grandchild && std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(seen.mutex);
                if (!seen.lines.empty()) grandchild = std::stoi(seen.lines.front().second);
            }
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_GT(grandchild, 0);
        if (c.kill) ASSERT_TRUE((*child)->kill());
        auto ended = seen.exit.get_future();
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(ended.get().signal, c.signal);
        deadline = std::chrono::steady_clock::now() + 10s;
        // The grandchild is re-parented and reaped elsewhere; it must be gone (or a zombie).
        bool gone = false;
        while (!gone && std::chrono::steady_clock::now() < deadline) {
            std::string status;
            if (FILE* f = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r")) {
                char buf[256] = {};
                size_t n = std::fread(buf, 1, sizeof buf - 1, f);
                std::fclose(f);
                status.assign(buf, n);
            }
            auto paren = status.rfind(')');
            gone = status.empty() ||
                   (paren != std::string::npos && status.size() > paren + 2 && status[paren + 2] == 'Z');
            if (!gone) std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(gone) << "the child's own child outlived the child";
    }
}

}  // namespace
}  // namespace norvane::platform
