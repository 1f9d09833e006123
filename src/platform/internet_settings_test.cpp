/*
 * Runs the sysproxy readers, writers and guard against the store-backed Windows calls, with a data
 * folder for each test. Reads are checked by planting raw registry values, writes by comparing the
 * write log, which also shows their order and where a failure stopped them. The guard works in the
 * background, so its tests poll for a result up to a deadline.
 */
#include "src/platform/internet_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "libs/runtime/runtime.hpp"
#include "libs/sysproxy/error.hpp"
#include "libs/sysproxy/guard.hpp"
#include "libs/sysproxy/settings.hpp"
#include "libs/sysproxy/writer.hpp"
#include "src/platform/process.hpp"
#include "src/platform/registry.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform::internet_settings {
namespace {

using registry::Hive;
using registry::RawValue;
using registry::ValueType;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

// The layer writes to a key constant of its own, so the tests hold only while that one and this
// name the same key.
constexpr std::string_view kKey = sysproxy::kInternetSettingsKey;

// Runs the store's tool as another program would.
void tool(std::vector<std::string> args) {
    // The assertions leave only this helper when they fail; the calling test records the failure
    // and runs on.
    auto out = run_process({NORVANE_REGISTRY_TOOL, std::move(args), {}});
    ASSERT_TRUE(out) << out.error().render();
    ASSERT_TRUE(out->success()) << out->stderr_text;
}

// The installed calls are global to the process, so each test installs its own and takes them out
// again at the end.
class InternetSettingsLayer : public ::testing::Test {
protected:
    void SetUp() override {
        sysproxy::install_windows_calls(make_windows_calls());
        // Opening the settings fails while the key is missing, so each test starts with an empty
        // one.
        ASSERT_TRUE(registry::create_key(Hive::CurrentUser, kKey));
    }
    void TearDown() override { sysproxy::install_windows_calls(nullptr); }

    std::vector<std::string> log() {
        auto lines = read_write_log();
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that has to give one.
        EXPECT_TRUE(lines) << lines.error().render();
        return lines.value_or(std::vector<std::string>{});
    }
    sysproxy::Sysproxy read() {
        auto p = sysproxy::read_system_proxy();
        EXPECT_TRUE(p) << p.error().render();
        return p.value_or(sysproxy::Sysproxy{});
    }

    // Has to be declared before data_, whose value is built from its path. Both exist before SetUp
    // runs, so the key is already created under the new folder.
    TempDir tmp_;
    ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

TEST_F(InternetSettingsLayer, ReadsValuesByTheirTypes) {
    struct Case {
        RawValue enable;
        bool expected;
    };
    // Only four bytes that make exactly 1 in the byte order of their type switch the proxy on: 2,
    // the text "1" and a three-byte value all read as off. The lengths are given because the
    // literals contain NULs.
    const Case cases[] = {
        {{ValueType::Dword, std::string("\x01\0\0\0", 4)}, true},
        {{ValueType::DwordBigEndian, std::string("\0\0\0\x01", 4)}, true},
        {{ValueType::Dword, std::string("\x02\0\0\0", 4)}, false},
        {{ValueType::Sz, "1"}, false},
        {{ValueType::Dword, std::string("\x01\0\0", 3)}, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(registry::set_raw_value(Hive::CurrentUser, kKey, "ProxyEnable", c.enable));
        EXPECT_EQ(read().enable, c.expected) << static_cast<int>(c.enable.type);
    }
    // The five bytes hold the items "a" and "b" with the end mark, which the reader joins with a
    // newline.
    ASSERT_TRUE(registry::set_raw_value(Hive::CurrentUser, kKey, "ProxyOverride",
                                        {ValueType::MultiSz, std::string("a\0b\0\0", 5)}));
    EXPECT_EQ(read().bypass, "a\nb");
    // The host keeps "%x%" as written: the variable is not expanded, and the port and closing NUL
    // are split off.
    ASSERT_TRUE(registry::set_raw_value(Hive::CurrentUser, kKey, "ProxyServer",
                                        {ValueType::ExpandSz, std::string("%x%:81\0", 7)}));
    EXPECT_EQ(read().host, "%x%");

    // Presence decides, not content: without AutoConfigURL the PAC setting is off, and with an
    // empty one it is on.
    EXPECT_EQ(sysproxy::read_auto_proxy().value(), (sysproxy::Autoproxy{"", false}));
    ASSERT_TRUE(registry::set_value(Hive::CurrentUser, kKey, "AutoConfigURL", std::string()));
    EXPECT_EQ(sysproxy::read_auto_proxy().value(), (sysproxy::Autoproxy{"", true}));

    // Stands last because it takes away the key the earlier checks need; both readers then fail
    // and do not report empty settings.
    ASSERT_TRUE(registry::delete_tree(Hive::CurrentUser, kKey));
    EXPECT_EQ(sysproxy::sysproxy_error_kind(sysproxy::read_system_proxy().error()),
              sysproxy::SysproxyErrorKind::Io);
    EXPECT_FALSE(sysproxy::read_auto_proxy());
}

TEST_F(InternetSettingsLayer, WritesDefaultConnectionThenEntriesThenNotifies) {
    ASSERT_TRUE(set_ras_entries({"VPN", "Dial"}));
    // The IPv6 host is stored in brackets, so that the port after it can be told apart, and read
    // back without them.
    sysproxy::Sysproxy fixed{"::1", "localhost;<local>", 7897, true};
    ASSERT_TRUE(sysproxy::set_system_proxy(fixed));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "set default flags=3 server=[::1]:7897 bypass=localhost;<local>",
                         "set VPN flags=3 server=[::1]:7897 bypass=localhost;<local>",
                         "set Dial flags=3 server=[::1]:7897 bypass=localhost;<local>",
                         "notify 95",
                         "notify 37",
                     }));
    // The default connection's write shows in the registry reads.
    EXPECT_EQ(read(), (sysproxy::Sysproxy{"::1", "localhost;<local>", 7897, true}));

    // Starts a fresh log, so that the next comparison holds only the two writes that follow.
    ASSERT_TRUE(clear_write_log());
    ASSERT_TRUE(sysproxy::set_auto_proxy(""));
    // A proxy that is switched off is written as flags alone; its host and port do not reach the
    // log.
    ASSERT_TRUE(sysproxy::set_system_proxy({"h", "", 1, false}));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "set default flags=13 url=",
                         "set VPN flags=13 url=",
                         "set Dial flags=13 url=",
                         "notify 95",
                         "notify 37",
                         "set default flags=1",
                         "set VPN flags=1",
                         "set Dial flags=1",
                         "notify 95",
                         "notify 37",
                     }));
    EXPECT_FALSE(read().enable);
    // set_auto_proxy("") left an empty address, which would read as switched on. It reads as off
    // because flags=1 lacks the PAC bit and the write to the default connection erased the value.
    EXPECT_EQ(sysproxy::read_auto_proxy().value(), (sysproxy::Autoproxy{"", false}));
    EXPECT_EQ(ras_entry_settings("VPN").value()->flags, 1u);
}

TEST_F(InternetSettingsLayer, AFailingCallStopsTheWriteWhereItFails) {
    struct Case {
        std::string call;
        std::vector<std::string> written;
    };
    // Each list is what had been logged before the failing call. GetProcessHeap and HeapFree leave
    // only the default connection's line, which shows that the enumeration starts after that write
    // and gives its buffer back before the first entry is written.
    const Case cases[] = {
        {"InternetSetOption:default", {}},
        {"InternetSetOption:B", {"set default flags=1", "set A flags=1"}},
        {"InternetSetOption:95", {"set default flags=1", "set A flags=1", "set B flags=1", "set C flags=1"}},
        {"InternetSetOption:37",
         {"set default flags=1", "set A flags=1", "set B flags=1", "set C flags=1", "notify 95"}},
        {"GetProcessHeap", {"set default flags=1"}},
        {"HeapFree", {"set default flags=1"}},
    };
    ASSERT_TRUE(set_ras_entries({"A", "B", "C"}));
    for (const auto& c : cases) {
        ASSERT_TRUE(clear_write_log());
        // Set for one failure, so the round uses it up and the next case starts without a fault.
        ASSERT_TRUE(inject_fault(c.call, 5, 1));
        auto written = sysproxy::unset_system_proxy();
        ASSERT_FALSE(written) << c.call;
        EXPECT_EQ(sysproxy::sysproxy_error_kind(written.error()), sysproxy::SysproxyErrorKind::SystemCall);
        EXPECT_EQ(log(), c.written) << c.call;
    }
    // An enumeration that does not answer "buffer too small", or a failed
    // allocation, covers the default connection only and still notifies.
    for (std::string call : {"RasEnumEntries", "HeapAlloc"}) {
        ASSERT_TRUE(clear_write_log());
        // For HeapAlloc the number only has to differ from 0, as heap_alloc passes on no code.
        ASSERT_TRUE(inject_fault(call, 632, 1));
        ASSERT_TRUE(sysproxy::unset_system_proxy()) << call;
        EXPECT_EQ(log(), (std::vector<std::string>{"set default flags=1", "notify 95", "notify 37"})) << call;
    }
}

TEST_F(InternetSettingsLayer, GuardWritesBackAnOutsideChange) {
    sysproxy::Sysproxy expected{"127.0.0.1", "localhost", 7897, true};
    ASSERT_TRUE(sysproxy::set_system_proxy(expected));
    // Atomic, because the reports may come from another thread while the test waits on the counts.
    std::atomic<int> rewritten{0};
    std::atomic<int> checks{0};
    {
        // Declared after the counters its callback refers to, so it is destroyed before them.
        sysproxy::GuardMonitor monitor;
        monitor.attach_reports([&](const sysproxy::CheckReport& r) {
            ++checks;
            if (r.kind == 1) ++rewritten;
        });
        monitor.set_guard_type(expected);
        monitor.set_guard_interval(10ms);
        ASSERT_TRUE(monitor.start_guard_monitor());
        // A monitor that is already running refuses a second start.
        EXPECT_FALSE(monitor.start_guard_monitor());

        // The change comes from another process, so the guard can learn of it only by reading the
        // store again.
        tool({"set", std::string(kKey), "ProxyServer", "sz", "10.9.9.9:1"});
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (rewritten == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        // Exactly one: after the write-back the later checks, 10 ms apart, find the expected
        // settings and have nothing to write.
        EXPECT_EQ(rewritten, 1);
        EXPECT_EQ(read(), expected);

        monitor.stop_guard_monitor_task();
        // Waits for the task to be idle before the state is looked at, so that a check still under
        // way cannot disturb the result.
        bool idle = runtime::global().block_on(sysproxy::wait_for_guard_idle(monitor.subscribe_idle(), 5s));
        EXPECT_TRUE(idle);
        EXPECT_EQ(monitor.state(), sysproxy::GuardState::Stopped);
    }
    EXPECT_GE(checks, 1);
}

TEST_F(InternetSettingsLayer, GuardChangedWhileRunningEndsAndStartsWithTheNewType) {
    sysproxy::GuardMonitor monitor;
    std::atomic<int> checks{0};
    monitor.attach_reports([&](const sysproxy::CheckReport&) { ++checks; });
    monitor.set_guard_interval(5ms);
    ASSERT_TRUE(monitor.start_guard_monitor());
    // Changing the type under a running task does not start a new one; it only marks the monitor
    // as needing a restart.
    monitor.set_guard_type(sysproxy::Autoproxy{"http://127.0.0.1:9/commands/pac", true});
    EXPECT_EQ(monitor.state(), sysproxy::GuardState::NeedRestart);
    // The start waits for the old task, which ends at its next tick.
    bool started = false;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!started && std::chrono::steady_clock::now() < deadline) started = monitor.start_guard_monitor();
    ASSERT_TRUE(started);
    // A new deadline, so that time spent on the restart does not shorten the wait for the first
    // check.
    deadline = std::chrono::steady_clock::now() + 5s;
    while (checks == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // Nothing in this test writes the PAC address itself, so finding it shows that the restarted
    // guard works with the new type.
    EXPECT_EQ(sysproxy::read_auto_proxy().value(),
              (sysproxy::Autoproxy{"http://127.0.0.1:9/commands/pac", true}));
    monitor.stop_guard_monitor_task();
    EXPECT_TRUE(runtime::global().block_on(sysproxy::wait_for_guard_idle(monitor.subscribe_idle(), 5s)));
}

}  // namespace
}  // namespace norvane::platform::internet_settings
