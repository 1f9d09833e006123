/*
 * Checks what turning the system proxy on, off and back really does to the desktop, by running the
 * controller's coroutines against simulated Windows settings and reading back the write log, the
 * registry values, the pending failures and the record of applied proxies. The controller, the
 * configuration store and the failure store are process-wide, so the fixture brings them to a
 * known state before a test, and tests must not run side by side in one process. A test sets the
 * configuration, may inject a fault for a named Windows call, runs an operation and compares the
 * traces. Timing cases hold the controller's write lock or the registry store's file lock to stop
 * the other side at a chosen point.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "libs/logging/capture.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "libs/sysproxy/settings.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/notification_scope.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/core/sysopt/controller.hpp"
#include "src/core/sysopt/desired_state.hpp"
#include "src/core/sysopt/testing/settings.hpp"
#include "src/platform/internet_settings.hpp"
#include "src/platform/process.hpp"
#include "src/platform/registry.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/server/state.hpp"

namespace norvane::sysopt {
namespace {

using namespace std::chrono_literals;
namespace is = platform::internet_settings;
using notify::FailedOperation;

// The expected PAC address is built from this constant, so the published port and the address in
// the write log must agree.
constexpr std::uint16_t kServerPort = 33123;

// The home and data folders of the whole test program: the configuration
// store is process-wide and loads once.
class HomeEnvironment : public ::testing::Environment {
public:
    // Runs once, ahead of the first test. The folder variables come first because whatever loads
    // the configuration store afterwards keeps that store for the rest of the process.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
        server::publish_embedded_server_port(kServerPort);
        sysproxy::install_windows_calls(is::make_windows_calls());
        // The first value is how long a stop waits for the guard to end; one test shortens it to
        // 50ms and puts it back. The others shrink the retry pause and the guard's second to
        // milliseconds, so that a guard duration of 1 gives checks far inside the 5s deadlines
        // used below.
        SysproxyController::global().set_timings({2s, 1ms, 10ms});
    }

private:
    // GoogleTest owns the environment, so the folders stay until the whole run is over rather than
    // going with a single test.
    platform::testing::TempDir tmp_;
};
// Registered during static initialization, which puts it in place before the tests start.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

using platform::testing::run;
using testing::set_settings;

// Runs the registry tool as a separate process, so the change reaches the store from outside this
// program. A failed assertion returns only from this helper: the test is marked failed but goes
// on.
void tool(std::vector<std::string> args) {
    auto out = platform::run_process({NORVANE_REGISTRY_TOOL, std::move(args), {}});
    ASSERT_TRUE(out) << out.error().render();
    ASSERT_TRUE(out->success()) << out->stderr_text;
}

std::vector<notify::PendingFailure> pending() {
    return notify::pending_failure_store().snapshot();
}

class SystemProxyWrites : public ::testing::Test {
protected:
    // The order matters. The guard stops first, as it could write into the registry while that is
    // being emptied, and old faults go before the setup makes calls of its own. The final reset
    // empties the applied record and clears the in-force mark, which a new registry tree alone
    // would not do. One test also calls this by hand between its cases.
    void SetUp() override {
        run(stop_proxy_guard());
        ASSERT_TRUE(is::clear_faults());
        ASSERT_TRUE(platform::registry::delete_tree(platform::registry::Hive::CurrentUser, "SOFTWARE"));
        ASSERT_TRUE(platform::registry::create_key(platform::registry::Hive::CurrentUser,
                                                   sysproxy::kInternetSettingsKey));
        // Two dial-up entries besides the default connection: a full write therefore logs three
        // "set" lines, for default, A and B, followed by the two notifications.
        ASSERT_TRUE(is::set_ras_entries({"A", "B"}));
        notify::pending_failure_store().clear_pending_failures_for(FailedOperation::SystemProxyEnable);
        notify::pending_failure_store().clear_guard_pending_failures();
        set_settings([](config::IPallow&) {});
        ASSERT_TRUE(run(reset_system_proxy()));
        // Cleared last, so that the log a test reads holds none of the setup's own writes.
        ASSERT_TRUE(is::clear_write_log());
    }
    // A guard left running would keep restoring its proxy while the next test prepares its
    // registry.
    void TearDown() override { run(stop_proxy_guard()); }

    std::vector<std::string> log() { return is::read_write_log().value_or(std::vector<std::string>{}); }

    // The scope names the operation a failure is recorded under and decides which pending entries
    // a success resolves. With nullopt the write runs without an operation of its own.
    Status apply(std::optional<FailedOperation> scope = FailedOperation::SystemProxyEnable) {
        return run(notify::run_in_notification_scope(scope, apply_system_proxy()));
    }
};

void fixed_mode(config::IPallow& s) {
    s.enable_system_proxy = true;
    s.pallow_mixed_port = 7897;
    s.system_proxy_bypass = "*.lan";
}

void pac_mode(config::IPallow& s) {
    fixed_mode(s);
    s.proxy_auto_config = true;
}

// In the logged lines flags=1 is direct access, flags=3 adds the fixed server and flags=13 the PAC
// address. The mode that is not wanted is written off on every connection and announced before the
// wanted one is written, so the two are not on together in between.
TEST_F(SystemProxyWrites, WritesTheOldModeOffBeforeTheNewModeOn) {
    const std::string server = "server=127.0.0.1:7897 bypass=*.lan";
    set_settings(fixed_mode);
    ASSERT_TRUE(apply());
    EXPECT_EQ(log(), (std::vector<std::string>{"set default flags=1", "set A flags=1", "set B flags=1",
                                               "notify 95", "notify 37", "set default flags=3 " + server,
                                               "set A flags=3 " + server, "set B flags=3 " + server,
                                               "notify 95", "notify 37"}));
    EXPECT_EQ(sysproxy::read_system_proxy().value(), (sysproxy::Sysproxy{"127.0.0.1", "*.lan", 7897, true}));

    ASSERT_TRUE(is::clear_write_log());
    set_settings([](config::IPallow& s) {
        pac_mode(s);
        s.proxy_host = "localhost";
    });
    ASSERT_TRUE(apply());
    const std::string url = "url=http://127.0.0.1:" + std::to_string(kServerPort) + "/commands/pac";
    EXPECT_EQ(log(),
              (std::vector<std::string>{"set default flags=1", "set A flags=1", "set B flags=1", "notify 95",
                                        "notify 37", "set default flags=13 " + url, "set A flags=13 " + url,
                                        "set B flags=13 " + url, "notify 95", "notify 37"}));
    // The chosen host reaches the cached fixed proxy even in PAC mode, though no logged line
    // carries it and the PAC address keeps 127.0.0.1.
    EXPECT_EQ(SysproxyController::global().cached_sysproxy().host, "localhost");
    EXPECT_TRUE(sysproxy::read_auto_proxy().value().enable);
}

TEST_F(SystemProxyWrites, AFailedStepIsRecoveredAndRecorded) {
    // Fixed mode with entries A and B: the PAC step (direct access) writes
    // default, A, B and notifies; then the fixed step does the same.
    struct Case {
        std::string fault;
        std::uint32_t skip;  // calls of it that pass first
        bool partial;
    };
    // The skip picks the step that fails, since a full step makes each of these calls once. With
    // "InternetSetOption:B" and skip 0 the PAC step fails at B and the fixed proxy is never
    // reached. With skip 1 that call passes, and the fixed step fails at B after default and A
    // already got flags=3, which counts as partly applied.
    const Case cases[] = {
        {"InternetSetOption:default", 0, false}, {"InternetSetOption:B", 0, false},
        {"InternetSetOption:95", 0, false},      {"InternetSetOption:37", 0, false},
        {"InternetSetOption:default", 1, true},  {"InternetSetOption:B", 1, true},
        {"InternetSetOption:37", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault + " after " + std::to_string(c.skip));
        // GoogleTest calls this once per test, but the cases share the body. Without it the
        // pending entry, the log lines and the applied record of one case would count in the next.
        SetUp();
        set_settings([](config::IPallow& s) {
            fixed_mode(s);
            s.enable_proxy_guard = true;
        });
        // Error 5 is Windows' access denied, which is where the text checked below comes from. The
        // fault fires once only, so the writes that force everything off after a partial failure
        // can succeed.
        ASSERT_TRUE(is::inject_fault(c.fault, 5, 1, c.skip));
        auto written = apply();
        ASSERT_FALSE(written);
        EXPECT_EQ(sysproxy::find_system_proxy_failure_kind(written.error()),
                  sysproxy::SystemProxyFailureKind::SystemCallFailed);
        EXPECT_NE(written.error().render().find("Access is denied."), std::string::npos);
        EXPECT_EQ(
            written.error().render().find("the system proxy was left partly applied") != std::string::npos,
            c.partial);
        auto entries = pending();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].code, "SYSPROXY_SYSTEM_CALL_FAILED");
        EXPECT_EQ(entries[0].operation, FailedOperation::SystemProxyEnable);
        // A partial write ends with everything forced off; otherwise the
        // fixed proxy was never written.
        auto lines = log();
        if (c.partial) {
            // Guards the iterator arithmetic below: with fewer than five lines, end() - 5 would
            // point before the start of the vector.
            ASSERT_GE(lines.size(), 5u);
            EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
                      (std::vector<std::string>{"set default flags=1", "set A flags=1", "set B flags=1",
                                                "notify 95", "notify 37"}));
            EXPECT_FALSE(sysproxy::read_system_proxy().value().enable);
            EXPECT_EQ(SysproxyController::global().read_monitor(
                          [](sysproxy::GuardMonitor& m) { return m.guard_type().index(); }),
                      0u);
        } else {
            for (const auto& line : lines) EXPECT_EQ(line.find("flags=3"), std::string::npos);
        }
    }
}

// Follows one entry through four writes: a failed disable records it, a failure without an
// operation replaces it but keeps its operation, a success without an operation leaves it, and a
// successful enable resolves it although it was recorded for the disable.
TEST_F(SystemProxyWrites, ASuccessResolvesWhatItsOperationCovers) {
    set_settings(fixed_mode);
    ASSERT_TRUE(is::inject_fault("InternetSetOption:default", 5, 1));
    ASSERT_FALSE(apply(FailedOperation::SystemProxyDisable));
    // The first fault was used up by the write before, so the second failure needs one of its own.
    ASSERT_TRUE(is::inject_fault("InternetSetOption:default", 5, 1));
    ASSERT_FALSE(apply(std::nullopt));
    auto entries = pending();
    ASSERT_EQ(entries.size(), 1u);
    // A restore failure keeps the operation of the entry it replaces.
    EXPECT_EQ(entries[0].operation, FailedOperation::SystemProxyDisable);
    ASSERT_TRUE(apply(std::nullopt));
    EXPECT_EQ(pending().size(), 1u);
    ASSERT_TRUE(apply(FailedOperation::SystemProxyEnable));
    EXPECT_TRUE(pending().empty());
}

TEST_F(SystemProxyWrites, RefusesHostsThatAreNotHostsAndAnUnsetServerPort) {
    // The port is appended to the host with a colon in the written server value, so separators,
    // ports, schemes, blanks and an empty host are refused. Colons alone do not rule a host out:
    // ::1 is accepted further down.
    for (std::string host : {"a;b", "x:1", "http://h", "h h", ""}) {
        set_settings([&](config::IPallow& s) {
            fixed_mode(s);
            s.proxy_host = host;
        });
        auto written = apply();
        ASSERT_FALSE(written) << host;
        EXPECT_EQ(written.error().render(), "invalid proxy host `" + host + "`");
    }
    // The refusal comes ahead of the first write, so not even the off step of the other mode has
    // been logged.
    EXPECT_TRUE(log().empty());
    // Turning the proxy off still works with such a host.
    set_settings([](config::IPallow& s) { s.proxy_host = "a;b"; });
    ASSERT_TRUE(apply(FailedOperation::SystemProxyDisable));
    set_settings([](config::IPallow& s) {
        fixed_mode(s);
        s.proxy_host = "::1";
    });
    ASSERT_TRUE(apply());
    EXPECT_EQ(sysproxy::read_system_proxy().value().host, "::1");
    EXPECT_EQ(SysproxyController::global().cached_sysproxy().host, "::1");
}

TEST_F(SystemProxyWrites, TheGuardRestoresAnOutsideChange) {
    set_settings([](config::IPallow& s) {
        fixed_mode(s);
        s.enable_proxy_guard = true;
        s.proxy_guard_duration = 1;
    });
    ASSERT_TRUE(apply());
    // Returns only once the monitor has left its pending state, which is why the running state can
    // be checked straight away without polling.
    ASSERT_TRUE(run(reapply_system_proxy_and_guard()));
    EXPECT_EQ(SysproxyController::global().read_monitor([](sysproxy::GuardMonitor& m) { return m.state(); }),
              sysproxy::GuardState::Running);

    tool({"set", std::string(sysproxy::kInternetSettingsKey), "ProxyEnable", "dword", "0"});
    sysproxy::Sysproxy expected{"127.0.0.1", "*.lan", 7897, true};
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The guard restores the value at its next check, on its own schedule, so the test polls. The
    // deadline turns a guard that never acts into a failed comparison instead of a hang.
    while (sysproxy::read_system_proxy().value() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(sysproxy::read_system_proxy().value(), expected);

    // With the guard switched off the change stays.
    set_settings(fixed_mode);
    // The re-apply stops the running guard first and, with the guard setting off, does not start
    // it again. This relies on set_settings not carrying over the guard flag from the earlier
    // call, as fixed_mode leaves that flag alone.
    ASSERT_TRUE(run(reapply_system_proxy_and_guard()));
    EXPECT_EQ(SysproxyController::global().read_monitor([](sysproxy::GuardMonitor& m) { return m.state(); }),
              sysproxy::GuardState::Stopped);
}

TEST_F(SystemProxyWrites, ResetRetriesWindowsCallFailures) {
    set_settings(fixed_mode);
    ASSERT_TRUE(apply());
    {
        logging::RecordCapture capture;
        // Each attempt writes the default connection twice (fixed proxy off, PAC off).
        ASSERT_TRUE(is::inject_fault("InternetSetOption:default", 5, 4));
        ASSERT_TRUE(run(reset_system_proxy_with_retry()));
        int warnings = 0;
        for (const auto& r : capture.records())
            if (r.message.find("clearing the system proxy failed (attempt") != std::string::npos) ++warnings;
        EXPECT_EQ(warnings, 2);
        EXPECT_FALSE(sysproxy::read_system_proxy().value().enable);
        EXPECT_TRUE(pending().empty());
    }
    ASSERT_TRUE(apply());
    // A count of 0 keeps the fault active until it is cleared, so all three attempts fail. One
    // entry is recorded for the whole run, under the restore operation because no notification
    // scope is set.
    ASSERT_TRUE(is::inject_fault("InternetSetOption:default", 5, 0));
    auto reset = run(reset_system_proxy_with_retry());
    ASSERT_FALSE(reset);
    EXPECT_EQ(sysproxy::find_system_proxy_failure_kind(reset.error()),
              sysproxy::SystemProxyFailureKind::SystemCallFailed);
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].operation, FailedOperation::SystemProxyRestore);
    ASSERT_TRUE(is::clear_faults());

    // A desktop without any proxy settings holds nothing of ours, though the
    // record still names the proxy the failed reset left: the reset ends at
    // once, without a write, a retry or a warning, and the record is emptied.
    ASSERT_TRUE(is::clear_write_log());
    // A new capture, since the warnings of the failed reset just above would otherwise break the
    // check for none.
    logging::RecordCapture capture;
    sysproxy::install_windows_calls(nullptr);
    auto unsupported = run(reset_system_proxy_with_retry());
    // Put back before the checks: the installed calls are process-wide and later tests need them.
    sysproxy::install_windows_calls(is::make_windows_calls());
    EXPECT_TRUE(unsupported) << unsupported.error().render();
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(capture.messages(logging::Level::Warn).empty());
    EXPECT_TRUE(run(applied_proxies(SysproxyController::global())).empty());
}

// What is in force follows what the writes did, not what the settings ask:
// a write that fails before it changes anything leaves it as it was, one
// that fails half-way (and is forced off) and a desktop without proxy
// settings leave nothing in force. The listener hears each change once.
TEST_F(SystemProxyWrites, WhatIsInForceFollowsTheWritesNotTheSettings) {
    SysproxyController& controller = SysproxyController::global();
    ASSERT_FALSE(controller.in_force());
    std::atomic<int> changes{0};
    controller.set_in_force_listener([&] { ++changes; });
    struct Step {
        const char* name;
        std::function<void()> act;
        bool in_force;
        // The running total since the listener was set, not the number for this step. "Written
        // again" therefore stays at 1.
        int changes;
    };
    auto fixed_at = [](std::uint16_t port) {
        return [port] {
            set_settings([&](config::IPallow& s) {
                fixed_mode(s);
                s.pallow_mixed_port = port;
            });
        };
    };
    const Step steps[] = {
        {"turned on",
         [&] {
             fixed_at(7897)();
             ASSERT_TRUE(apply());
         },
         true, 1},
        {"written again", [&] { ASSERT_TRUE(apply()); }, true, 1},
        {"a new port refused before any write",
         [&] {
             fixed_at(7898)();
             // Fails the first step's first write, so the proxy on port 7897 is still in place and
             // the listener hears nothing.
             ASSERT_TRUE(is::inject_fault("InternetSetOption:default", 5, 1));
             ASSERT_FALSE(apply());
         },
         true, 1},
        {"a new port refused half-way",
         [&] {
             // The settings still ask for port 7898. The skipped call lets the first step through,
             // the second step fails, and the recovery forces the proxy off: one change, from 1 to
             // 2.
             ASSERT_TRUE(is::inject_fault("InternetSetOption:default", 5, 1, 1));
             ASSERT_FALSE(apply());
         },
         false, 2},
        {"on again", [&] { ASSERT_TRUE(apply()); }, true, 3},
        {"reset", [&] { ASSERT_TRUE(run(reset_system_proxy())); }, false, 4},
        {"on again", [&] { ASSERT_TRUE(apply()); }, true, 5},
        {"turned off",
         [&] {
             set_settings([](config::IPallow&) {});
             ASSERT_TRUE(apply(FailedOperation::SystemProxyDisable));
         },
         false, 6},
        {"a desktop without proxy settings",
         [&] {
             fixed_at(7897)();
             sysproxy::install_windows_calls(nullptr);
             EXPECT_FALSE(apply());
             sysproxy::install_windows_calls(is::make_windows_calls());
         },
         false, 6},
    };
    // The steps build on each other, each starting from the state the one before left, so they
    // cannot be reordered or run alone.
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(controller.in_force(), step.in_force) << step.name;
        EXPECT_EQ(changes.load(), step.changes) << step.name;
    }
    // The listener refers to a local variable of this test while the controller lives on, so it
    // has to be removed before the test returns.
    controller.set_in_force_listener({});
}

TEST_F(SystemProxyWrites, ASecondResetAwaitsTheFirstAndSharesItsResult) {
    namespace asio = runtime::asio;
    set_settings(fixed_mode);
    ASSERT_TRUE(apply());
    // Two failing calls: the first reset uses both; a second reset of its
    // own would succeed.
    ASSERT_TRUE(is::inject_fault("InternetSetOption:default", 5, 2));
    SysproxyController& controller = SysproxyController::global();
    // Holding the write lock parks the first reset at its first wait, after it has set the flag
    // and published its record. That leaves time for the second one to join.
    auto held = run(controller.write_lock().lock());
    auto first = asio::co_spawn(runtime::global().task_executor(), reset_system_proxy(), asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!controller.reset_flag().load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    auto second = asio::co_spawn(runtime::global().task_executor(), reset_system_proxy(), asio::use_future);
    // The second reset has joined once it holds the running one's record
    // (the controller and the first reset hold the other two references).
    auto joined = [&] {
        std::lock_guard lock(controller.reset_mutex);
        return controller.current_reset && controller.current_reset.use_count() >= 3;
    };
    while (!joined() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(joined());
    // Released only after the join is confirmed. Otherwise the first reset could use up both
    // faults and finish, and the second would run on its own and succeed.
    held.release();
    Status a = first.get();
    Status b = second.get();
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().render(), b.error().render());
    // Still on, because the second reset only took over the stored outcome. A run of its own would
    // have met no more faults and turned the proxy off.
    EXPECT_TRUE(sysproxy::read_system_proxy().value().enable);
}

// A reset that its caller's limit cuts off leaves nothing behind: the next
// reset runs at once and takes the proxy off, also one that had joined the
// reset which was cut off.
TEST_F(SystemProxyWrites, AResetCutOffByItsLimitLeavesTheNextResetToRun) {
    namespace asio = runtime::asio;
    SysproxyController& controller = SysproxyController::global();
    constexpr auto kNextLimit = std::chrono::seconds(10);
    // In the first round the next reset starts after the cut and must find the flag cleared. In
    // the second it starts while the first is still waiting, receives the cut-off outcome and has
    // to loop round to run its own reset.
    for (bool joined : {false, true}) {
        SCOPED_TRACE(joined ? "a reset joined to the one cut off" : "the next reset");
        set_settings(fixed_mode);
        ASSERT_TRUE(apply());
        // A write transaction holds the lock the reset waits for.
        auto held = run(controller.write_lock().lock());
        auto cut = asio::co_spawn(runtime::global().task_executor(),
                                  runtime::with_timeout(reset_system_proxy(), 100ms), asio::use_future);
        std::future<std::expected<Status, runtime::TimedOut>> next;
        if (joined) {
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!controller.reset_flag().load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            next = asio::co_spawn(runtime::global().task_executor(),
                                  runtime::with_timeout(reset_system_proxy(), kNextLimit), asio::use_future);
        }
        EXPECT_FALSE(cut.get()) << "the reset was not cut off";
        // The cut came while the reset was waiting for the write lock, before it could write
        // anything.
        EXPECT_TRUE(sysproxy::read_system_proxy().value().enable);
        held.release();
        // Measured from the release of the lock, so the time the test itself held it does not
        // count.
        const auto began = std::chrono::steady_clock::now();
        if (!joined) {
            next = asio::co_spawn(runtime::global().task_executor(),
                                  runtime::with_timeout(reset_system_proxy_with_retry(), kNextLimit),
                                  asio::use_future);
        }
        auto outcome = next.get();
        ASSERT_TRUE(outcome) << "the reset waited for the one that was cut off";
        EXPECT_TRUE(*outcome) << outcome->error().render();
        // Not held up until its own limit ends it (half of it leaves room for
        // a loaded machine's slow file writes).
        EXPECT_LT(std::chrono::steady_clock::now() - began, kNextLimit / 2);
        EXPECT_FALSE(sysproxy::read_system_proxy().value().enable);
        EXPECT_FALSE(controller.reset_flag().load());
    }
}

TEST_F(SystemProxyWrites, AGuardStillBusyAfterTheWaitCannotLeaveItsOldRecord) {
    namespace asio = runtime::asio;
    set_settings([](config::IPallow& s) {
        fixed_mode(s);
        s.enable_proxy_guard = true;
        s.proxy_guard_duration = 1;
    });
    ASSERT_TRUE(apply());
    ASSERT_TRUE(run(reapply_system_proxy_and_guard()));
    set_settings([](config::IPallow& s) {
        fixed_mode(s);
        s.pallow_mixed_port = 7000;
        s.enable_proxy_guard = true;
    });
    // Shortens the wait for the guard's end to 50ms, so that the write gives up on a guard that is
    // still in the middle of a check.
    SysproxyController::global().set_timings({50ms, 1ms, 10ms});
    ASSERT_TRUE(is::clear_write_log());

    // Holding the store's lock keeps the guard inside a check past the wait.
    auto dir = platform::registry::store_dir().value();
    int lock_fd = ::open((dir / "registry.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock_fd, 0);
    // A flock lock belongs to the open file, not to the process, so this descriptor can shut out
    // the store's own even within the same program.
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    // Several check intervals long, which lets the guard start a check and get stuck on the lock
    // before the write begins.
    std::this_thread::sleep_for(60ms);
    auto written = asio::co_spawn(
        runtime::global().task_executor(),
        notify::run_in_notification_scope(FailedOperation::SystemProxyEnable, apply_system_proxy()),
        asio::use_future);
    // Once the write has stopped the guard, it waits for the guard's task.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (SysproxyController::global().read_monitor([](sysproxy::GuardMonitor& m) { return m.state(); }) !=
               sysproxy::GuardState::Stopped &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Three times the 50ms limit, so the wait for the guard has run out by the time the lock is
    // let go.
    std::this_thread::sleep_for(150ms);
    ::flock(lock_fd, LOCK_UN);
    ::close(lock_fd);
    ASSERT_TRUE(written.get());
    // The controller is shared by the whole test program, so the usual timings are put back for
    // the tests that follow.
    SysproxyController::global().set_timings({2s, 1ms, 10ms});

    EXPECT_EQ(sysproxy::read_system_proxy().value(), (sysproxy::Sysproxy{"127.0.0.1", "*.lan", 7000, true}));
    // The plan was written a second time once the guard had ended.
    int default_writes = 0;
    for (const auto& line : log())
        if (line == "set default flags=3 server=127.0.0.1:7000 bypass=*.lan") ++default_writes;
    // One write when the wait ran out and one after the guard had ended. With only the first, a
    // late guard write could leave port 7897 in place.
    EXPECT_EQ(default_writes, 2);
}

// What is turned on is recorded before the desktop is written: when the
// record cannot be written, nothing is, so no proxy of ours is ever left
// that a later run cannot tell from the user's own.
TEST_F(SystemProxyWrites, AProxyThatCannotBeRecordedIsNotTurnedOn) {
    const auto record = dirs::app_home_dir().value() / std::string(kAppliedProxyFile);
    // Puts a folder with content where the record file belongs: it can neither be opened for
    // writing as a file nor be replaced by a rename.
    std::filesystem::create_directories(record / "in-the-way");
    set_settings(fixed_mode);
    auto written = apply();
    // Removed before the assertions, so that a failing one does not leave the folder blocking the
    // record for later tests.
    std::filesystem::remove_all(record);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain().front(), "failed to record the system proxy this program sets");
    EXPECT_TRUE(log().empty());
    EXPECT_FALSE(sysproxy::read_system_proxy().value().enable);

    ASSERT_TRUE(apply());
    EXPECT_TRUE(sysproxy::read_system_proxy().value().enable);
    EXPECT_EQ(run(applied_proxies(SysproxyController::global())),
              std::vector<AppliedProxy>{(sysproxy::Sysproxy{"127.0.0.1", "*.lan", 7897, true})});
}

TEST_F(SystemProxyWrites, QuitTakesBackOnlyWhatThisProcessSet) {
    // Another program's proxy stays when this process never set one.
    ASSERT_TRUE(run(record_applied_proxies(SysproxyController::global(), {})));
    tool({"set", std::string(sysproxy::kInternetSettingsKey), "ProxyEnable", "dword", "1"});
    run(release_system_proxy_on_quit());
    EXPECT_TRUE(sysproxy::read_system_proxy().value().enable);

    set_settings(fixed_mode);
    ASSERT_TRUE(run(apply_proxy_after_core_start()));
    // The applied record is what makes the second release act: it is filled by the write after the
    // core's start and emptied again by the reset.
    EXPECT_FALSE(run(applied_proxies(SysproxyController::global())).empty());
    run(release_system_proxy_on_quit());
    EXPECT_FALSE(sysproxy::read_system_proxy().value().enable);
    EXPECT_TRUE(run(applied_proxies(SysproxyController::global())).empty());
}

}  // namespace
}  // namespace norvane::sysopt
