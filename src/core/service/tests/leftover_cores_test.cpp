// Cores an earlier run left running, against real processes: which are taken
// for this installation's own (and which, however like one they look, are
// not), and how one is ended.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/core/service/core_processes.hpp"
#include "src/core/service/leftover_cores.hpp"
#include "src/core/service/testing/started_core.hpp"
#include "src/platform/process.hpp"
#include "src/platform/testing/busy_processor.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/stamped_process.hpp"

namespace norvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempDir;
using testing::ended_program_stamp;
using testing::running_program_stamp;
using Started = testing::StartedProcess;

// "mixed-port: 0": the stand-in core serves no port of the machine.
constexpr const char* kNoPortConfig = "bWl4ZWQtcG9ydDogMAo=";

fs::path installed_core() {
    return fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo";
}

class LeftoverCores : public ::testing::Test {
protected:
    OwnCoreIdentity identity() const {
        OwnCoreIdentity id;
        id.uid = ::geteuid();
        id.home = home_;
        id.executables = {*platform::file_identity(installed_core())};
        return id;
    }
    std::vector<std::string> core_args(const fs::path& home) const {
        return {"pallow-mihomo", "-d", home.string(), "-config", kNoPortConfig};
    }
    std::vector<std::string> core_env(const std::optional<std::string>& program,
                                      const std::string& behaviour = "{}") const {
        std::vector<std::string> env{"NORVANE_STUB_CORE=" + behaviour,
                                     "NORVANE_STUB_CORE_JOURNAL=" + journal_.string()};
        if (program) env.push_back(std::string(kCoreProgramVariable) + "=" + *program);
        return env;
    }
    std::vector<nlohmann::json> journal(std::string_view event, pid_t pid) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(journal_);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            // Pid 0: any process's.
            if (!j.is_discarded() && j.value("event", "") == event && (pid == 0 || j.value("pid", 0) == pid))
                out.push_back(j);
        }
        return out;
    }
    // The stand-in has set up its answers to signals.
    bool wait_ready(pid_t pid) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (journal("ready", pid).empty()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // The helper the stand-in core `core` forked, once it has told of itself.
    std::optional<platform::testing::StampedProcess> group_child_of(pid_t core) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& j : journal("group-child", 0))
                if (j["parent"] == core)
                    return platform::testing::StampedProcess(j["pid"].get<pid_t>(),
                                                             j["start"].get<std::uint64_t>());
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    std::set<pid_t> found_pids() const {
        std::set<pid_t> out;
        for (const auto& core : find_leftover_cores(identity())) out.insert(core.process.pid());
        return out;
    }

    TempDir tmp_;
    fs::path home_ = tmp_.path() / "home";
    fs::path journal_ = tmp_.path() / "journal.jsonl";
};

// Only a core of this account, running this installation's very executable
// on this data folder, started by a program that has ended, is the earlier
// run's; each way of looking like one while being something else is not.
TEST_F(LeftoverCores, OnlyACoreOfThisInstallationsEndedRunIsTakenForOne) {
    const std::string ended = ended_program_stamp();
    const fs::path copy = tmp_.path() / "other-installation" / "pallow-mihomo";
    fs::create_directories(copy.parent_path());
    fs::copy_file(installed_core(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    struct Case {
        const char* what;
        fs::path program;
        std::vector<std::string> argv;
        std::optional<std::string> stamp;
        bool found;
        std::optional<uid_t> as = std::nullopt;
    };
    const fs::path other_home = tmp_.path() / "other-home";
    std::vector<Case> cases = {
        {"a core of an ended run", installed_core(), core_args(home_), ended, true},
        {"the data folder written with a trailing slash",
         installed_core(),
         {"pallow-mihomo", "-d", home_.string() + "/", "-config", kNoPortConfig},
         ended,
         true},
        {"a core whose program still runs", installed_core(), core_args(home_), running_program_stamp(),
         false},
        {"a core of this program's image before it restarted in place", installed_core(), core_args(home_),
         running_program_stamp() + " 0123456789abcdef", true},
        {"a core of this program's own image", installed_core(), core_args(home_), core_program_stamp(),
         false},
        {"an image mark that is empty", installed_core(), core_args(home_), running_program_stamp() + " ",
         false},
        {"a core started without the program's stamp", installed_core(), core_args(home_), std::nullopt,
         false},
        {"a stamp that is no stamp", installed_core(), core_args(home_), std::string("12 x"), false},
        {"a core of another data folder", installed_core(), core_args(other_home), ended, false},
        {"the folder named twice",
         installed_core(),
         {"pallow-mihomo", "-d", other_home.string(), "-d", home_.string(), "-config", kNoPortConfig},
         ended,
         false},
        {"the folder given as -d=",
         installed_core(),
         {"pallow-mihomo", "-d=" + home_.string(), "-config", kNoPortConfig},
         ended,
         false},
        {"a copy of the core in another installation", copy, core_args(home_), ended, false},
        {"another program that names itself like the core",
         "/bin/sh",
         {"pallow-mihomo", "-c", "while :; do sleep 0.05; done", "pallow-mihomo", "-d", home_.string()},
         ended,
         false},
    };
    if (::geteuid() == 0)
        cases.push_back({"the same core run by another account", installed_core(), core_args(home_), ended,
                         false, uid_t{65534}});
    std::vector<std::unique_ptr<Started>> started;
    std::set<pid_t> expected;
    for (const auto& c : cases) {
        started.push_back(std::make_unique<Started>(c.program, c.argv, core_env(c.stamp), c.as));
        ASSERT_TRUE(started.back()->wait_exec()) << c.what;
        if (c.found) expected.insert(started.back()->pid());
    }
    std::set<pid_t> found = found_pids();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(found.contains(started[i]->pid()), cases[i].found) << cases[i].what;
    EXPECT_EQ(found, expected);
}

// Ended as a stop ends a core: asked once with SIGTERM, killed only when it
// does not end within the wait; the processes of its group are asked along
// with it, and what is left of the group once it has ended is killed.
TEST_F(LeftoverCores, ALeftoverIsAskedToEndThenKilledWithWhatIsLeftOfItsGroup) {
    struct Case {
        const char* what;
        std::string behaviour;
        std::chrono::milliseconds wait;
        bool killed;
        std::size_t members;
        // The group child's answer to SIGTERM, when it has one.
        std::optional<std::string> child_answer = std::nullopt;
    };
    const Case cases[] = {
        {"a core that ends on SIGTERM", "{sigterm-exit-delay-ms: 100}", 30000ms, false, 0},
        {"a core that ignores SIGTERM", "{sigterm: ignore}", 300ms, true, 0},
        {"a core that waits for its helper", "{group-child: true, group-child-sigterm: exit}", 30000ms, false,
         1, "exit"},
        {"a helper that ignores SIGTERM", "{group-child: true, group-child-sigterm: ignore}", 30000ms, false,
         1, "ignore"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Started core(installed_core(), core_args(home_), core_env(ended_program_stamp(), c.behaviour));
        ASSERT_TRUE(wait_ready(core.pid()));
        std::optional<platform::testing::StampedProcess> child;
        if (c.child_answer) {
            // The helper tells of itself on its own time, after its fork.
            child = group_child_of(core.pid());
            ASSERT_TRUE(child && !child->ended());
        }
        auto found = find_leftover_cores(identity());
        ASSERT_EQ(found.size(), 1u);
        const auto began = std::chrono::steady_clock::now();
        LeftoverEnd end = end_leftover_core(found.front(), c.wait);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(end.ended);
        EXPECT_EQ(end.killed, c.killed);
        EXPECT_EQ(end.group_members, c.members);
        if (c.killed) {
            EXPECT_GE(took, c.wait);
        } else {
            EXPECT_LT(took, c.wait);
        }
        EXPECT_TRUE(core.wait_end(5000ms));
        std::vector<int> signals;
        for (const auto& j : journal("signal", core.pid())) signals.push_back(j["signal"]);
        EXPECT_EQ(signals, std::vector<int>{SIGTERM});
        std::vector<int> codes;
        for (const auto& j : journal("exit", core.pid())) codes.push_back(j["code"]);
        EXPECT_EQ(codes, c.killed ? std::vector<int>{} : std::vector<int>{0});
        if (child) {
            EXPECT_TRUE(child->wait_ended(10s)) << "its helper outlived it";
            // The core waited for one that ends on SIGTERM: it was asked along with the core.
            // (One that ignores it is killed as soon as the core has ended, maybe before it tells.)
            if (c.child_answer == "exit") {
                std::vector<int> child_signals;
                for (const auto& j : journal("signal", child->pid())) child_signals.push_back(j["signal"]);
                EXPECT_EQ(child_signals, std::vector<int>{SIGTERM});
            }
        }
        EXPECT_TRUE(find_leftover_cores(identity()).empty());
    }
}

// The helper a core forked of itself runs the core's executable on the same
// data folder: killed but not yet gone, it is a core to the start that comes
// next, which refuses beside it. The end returns once it is gone, also when
// its processor is busy with other work and the system takes its time to
// end it.
TEST_F(LeftoverCores, WhatIsKilledOfItsGroupIsGoneWhenTheEndReturns) {
    Started core(installed_core(), core_args(home_),
                 core_env(ended_program_stamp(), "{group-child: true, group-child-sigterm: ignore}"));
    ASSERT_TRUE(wait_ready(core.pid()));
    auto helper = group_child_of(core.pid());
    ASSERT_TRUE(helper && !helper->ended());
    platform::testing::BusyProcessor busy({helper->pid()});
    ASSERT_TRUE(busy.moved());
    auto found = find_leftover_cores(identity());
    ASSERT_EQ(found.size(), 1u);
    LeftoverEnd end = end_leftover_core(found.front(), 30000ms);
    const bool helper_gone = helper->ended();
    const Status next_start = ensure_no_core_process("/proc", CoreOwner{::geteuid(), home_});
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.group_members, 1u);
    EXPECT_TRUE(helper_gone) << "the killed helper still ran";
    EXPECT_TRUE(next_start) << next_start.error().render();
    EXPECT_TRUE(core.wait_end(5000ms));
}

// A copy the core forked of itself that left the core's group for a session
// of its own is no helper the group's end reaches: it is a leftover of its
// own, ended as the core is, so that the start after finds no core running.
TEST_F(LeftoverCores, ACopyThatLeftTheCoresGroupIsEndedAsALeftoverOfItsOwn) {
    Started core(installed_core(), core_args(home_),
                 core_env(ended_program_stamp(),
                          "{group-child: true, group-child-session: true, group-child-sigterm: ignore}"));
    ASSERT_TRUE(wait_ready(core.pid()));
    auto copy = group_child_of(core.pid());
    ASSERT_TRUE(copy && !copy->ended());
    EXPECT_EQ(found_pids(), (std::set<pid_t>{core.pid(), copy->pid()}));
    for (const auto& found : find_leftover_cores(identity())) {
        LeftoverEnd end = end_leftover_core(found, 300ms);
        EXPECT_TRUE(end.ended) << found.process.pid();
    }
    EXPECT_TRUE(copy->wait_ended(10s)) << "the copy outlived the core's end";
    const Status next_start = ensure_no_core_process("/proc", CoreOwner{::geteuid(), home_});
    EXPECT_TRUE(next_start) << next_start.error().render();
    EXPECT_TRUE(core.wait_end(5000ms));
}

}  // namespace
}  // namespace norvane::service
