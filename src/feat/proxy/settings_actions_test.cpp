/*
 * Drives the settings actions with a small executor that records each call and writes the patched
 * field into the real configuration documents of a temporary home. Run state, window state and
 * refusal are fixture fields that the hooks read at call time, so a test can change them between
 * steps. Each test begins with default settings and empty hooks are put back afterwards, because
 * the installed lambdas hold a pointer to the fixture.
 */
#include "src/feat/proxy/settings_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "libs/sysproxy/failure_kind.hpp"
#include "src/core/notify/notification_scope.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/feat/proxy/clash_mode.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::feat {
namespace {

namespace fs = std::filesystem;
using notify::FailedOperation;
using notify::ServiceHealthKind;
using runstate::RunningMode;

// Sends configuration reads and saves to a temporary folder, and creates the application's data
// folder there before the first test runs.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
        fs::create_directories(tmp_.path() / "data" / "com.norvane.pallow");
    }

private:
    platform::testing::TempDir tmp_;
};
// Registration happens during static initialization; googletest owns the object from then on.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Waits on the calling thread for the coroutine and returns its result.
template <class T>
T block(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

// Guards the list against notices posted from another thread than the test's.
std::mutex g_notices_mutex;
std::vector<notify::NoticeStatus> g_notices;
void record_notice(notify::NoticeStatus status, std::string_view) {
    std::lock_guard lock(g_notices_mutex);
    g_notices.push_back(status);
}

// A stand-in executor: merges the two fields these actions patch.
class SettingsActions : public ::testing::Test {
protected:
    void SetUp() override {
        notify::set_notice_sink(&record_notice);
        // The list is global and outlives a fixture, so it has to be emptied for each test.
        g_notices.clear();
        set_settings({});
        set_settings_action_hooks(
            {.patch_settings = [this](config::IPallow patch, bool save) -> runtime::Task<Status> {
                 // Recorded before the refusal below, so a failed patch also counts as a call. The
                 // last field shows which notification scope the executor ran in.
                 calls.push_back({patch.enable_tun_mode, patch.enable_system_proxy, save,
                                  notify::current_failed_operation()});
                 if (refuse) co_return fail(*refuse);
                 // Only fields present in the patch are copied, so a TUN patch leaves the proxy
                 // setting alone and the other way round.
                 set_settings([&](config::IPallow& s) {
                     if (patch.enable_tun_mode) s.enable_tun_mode = patch.enable_tun_mode;
                     if (patch.enable_system_proxy) s.enable_system_proxy = patch.enable_system_proxy;
                 });
                 co_return Status{};
             },
             .run_state =
                 [this] {
                     // Counting the reads shows whether the TUN check ran, even when it decided to
                     // do nothing.
                     ++run_state_reads;
                     return facts;
                 },
             .main_window_away = [this] { return window_away; },
             .notify_system_proxy_failed = [this] { ++desktop_notifications; }});
        set_mode_controller_calls({nullptr, [this]() -> runtime::Task<Status> {
                                       // Storing the number of executor calls so far gives the
                                       // order: a close with the value 3 came after the third call
                                       // and before the fourth.
                                       closes.push_back(calls.size());
                                       co_return Status{};
                                   }});
    }
    void TearDown() override {
        set_settings_action_hooks({});
        set_mode_controller_calls({});
        notify::set_notice_sink(nullptr);
    }

    // An empty function resets the settings to their defaults; any other function edits the
    // present ones, so fields it does not touch keep their values.
    static void set_settings(std::function<void(config::IPallow&)> edit) {
        block([edit]() -> runtime::Task<void> {
            auto draft = co_await config::Config::pallow();
            draft.edit_draft([&](config::IPallow& s) {
                if (edit)
                    edit(s);
                else
                    s = config::IPallow{};
            });
            draft.commit();
        }());
    }

    struct Call {
        std::optional<bool> tun;
        std::optional<bool> system_proxy;
        bool save;
        std::optional<FailedOperation> scope;
    };
    std::vector<Call> calls;
    std::vector<std::size_t> closes;  // number of executor calls before each close
    int run_state_reads = 0;
    int desktop_notifications = 0;
    bool window_away = false;
    std::optional<std::string> refuse;
    // Default facts read as not running, so the TUN check ends early unless a test sets something
    // else.
    notify::RunStateFacts facts;
};

TEST_F(SettingsActions, APatchRunsTheTunCheckOnlyWhenItTouchesTun) {
    config::IPallow proxy_only;
    proxy_only.enable_system_proxy = true;
    ASSERT_TRUE(block(patch_pallow_config_locked(proxy_only, false)));
    // The patch holds no `enable_tun_mode`, so the run state was not even read.
    EXPECT_EQ(run_state_reads, 0);
    EXPECT_TRUE(calls.at(0).save);

    config::IPallow tun_off;
    tun_off.enable_tun_mode = false;
    ASSERT_TRUE(block(patch_pallow_config_locked(tun_off, true)));
    // Turning TUN off also counts as touching it: presence of the field matters, not its value.
    EXPECT_EQ(run_state_reads, 1);
    // skip_save reaches the executor inverted, as `save`.
    EXPECT_FALSE(calls.at(1).save);

    refuse = "invalid settings";
    config::IPallow tun_on;
    tun_on.enable_tun_mode = true;
    auto refused = block(patch_pallow_config_locked(tun_on, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "invalid settings");
    // Still one read: a refused patch returns before the check.
    EXPECT_EQ(run_state_reads, 1);
}

TEST_F(SettingsActions, TunIsTurnedOffOnlyWhereItCannotWork) {
    struct Case {
        notify::RunStateFacts facts;
        bool turned_off;
    };
    // Builds the facts for one row; whatever a row leaves out stays false or absent, so each row
    // shows only what matters to it.
    auto f = [](RunningMode mode, ServiceHealthKind service, bool admin = false, bool sidecar = false,
                bool in_flight = false, std::optional<notify::PendingAction> pending = std::nullopt) {
        notify::RunStateFacts facts;
        facts.mode = mode;
        facts.service = service;
        facts.is_admin = admin;
        facts.sidecar_allowed = sidecar;
        facts.op_in_flight = in_flight;
        facts.pending_action = pending;
        return facts;
    };
    // The first row is the basic case that must switch TUN off. Most others change one fact that
    // must prevent it; the row with Unavailable and sidecar_allowed shows the second way to a
    // switch-off.
    const Case cases[] = {
        {f(RunningMode::Sidecar, ServiceHealthKind::NotInstalled), true},
        {f(RunningMode::NotRunning, ServiceHealthKind::NotInstalled), false},
        {f(RunningMode::Sidecar, ServiceHealthKind::VersionMismatch), false},
        {f(RunningMode::Sidecar, ServiceHealthKind::Unavailable, false, true), true},
        {f(RunningMode::Sidecar, ServiceHealthKind::NotInstalled, true), false},
        {f(RunningMode::Sidecar, ServiceHealthKind::Ready), false},
        {f(RunningMode::Sidecar, ServiceHealthKind::Unknown), false},
        {f(RunningMode::Sidecar, ServiceHealthKind::NotInstalled, false, false, true), false},
        {f(RunningMode::Sidecar, ServiceHealthKind::NotInstalled, false, false, false,
           notify::PendingAction::Install),
         false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Set again for each row, since a row that turned TUN off has stored false.
        set_settings([](config::IPallow& s) { s.enable_tun_mode = true; });
        calls.clear();
        g_notices.clear();
        facts = cases[i].facts;
        block(apply_tun_mode());
        // A switch-off takes exactly one executor call, and the other rows take none.
        ASSERT_EQ(calls.size(), cases[i].turned_off ? 1u : 0u);
        if (cases[i].turned_off) {
            EXPECT_EQ(calls[0].tun, false);
            EXPECT_TRUE(calls[0].save);
            EXPECT_EQ(g_notices,
                      std::vector<notify::NoticeStatus>{notify::NoticeStatus::TunModeAutoDisabled});
        }
    }
    set_settings([](config::IPallow& s) { s.enable_tun_mode = true; });
    facts = f(RunningMode::Sidecar, ServiceHealthKind::NotInstalled);
    // The facts still demand a switch-off, but the executor refuses it, so the failure notice must
    // be posted instead of the success one.
    refuse = "disk full";
    g_notices.clear();
    block(apply_tun_mode());
    EXPECT_EQ(g_notices, std::vector<notify::NoticeStatus>{notify::NoticeStatus::TunModeAutoDisableFailed});
}

TEST_F(SettingsActions, TogglesFlipTheSettingInTheirScope) {
    // The setting starts out absent, which reads as off, so the first toggle turns it on. With
    // default facts the check leaves it on.
    EXPECT_TRUE(block(toggle_tun_mode()));
    EXPECT_FALSE(block(toggle_tun_mode(true)));
    EXPECT_FALSE(calls.back().save);

    set_settings([](config::IPallow& s) { s.auto_close_connection = true; });
    EXPECT_EQ(block(toggle_system_proxy()), true);
    EXPECT_EQ(calls.back().scope, FailedOperation::SystemProxyEnable);
    // Turning the proxy on closes nothing, even with `auto_close_connection` set.
    EXPECT_TRUE(closes.empty());
    // Three calls so far, two for TUN and one for the proxy, so the close must have stored 3:
    // before the executor got the fourth.
    std::size_t before = calls.size();
    EXPECT_EQ(block(toggle_system_proxy()), false);
    EXPECT_EQ(calls.back().scope, FailedOperation::SystemProxyDisable);
    // Connections are closed before the proxy goes off.
    EXPECT_EQ(closes, std::vector<std::size_t>{before});
}

// Setting the system proxy patches the value asked for also when it is
// stored already, so the desktop's proxy is written again (a stored "on" the
// desktop never took is tried once more); connections close only when a
// proxy that is on goes off.
TEST_F(SettingsActions, SettingTheSystemProxyWritesTheAskedValueAlsoWhenItIsStored) {
    struct Case {
        bool stored, asked;
        FailedOperation scope;
        bool closes;
    };
    // All four pairs of stored and asked value; only the last, from on to off, may close
    // connections.
    const Case cases[] = {
        {true, true, FailedOperation::SystemProxyEnable, false},
        {false, true, FailedOperation::SystemProxyEnable, false},
        {false, false, FailedOperation::SystemProxyDisable, false},
        {true, false, FailedOperation::SystemProxyDisable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stored " << c.stored << ", asked " << c.asked);
        set_settings([&](config::IPallow& s) {
            // Written straight into the settings and not through the executor, so it adds nothing
            // to `calls`.
            s.enable_system_proxy = c.stored;
            s.auto_close_connection = true;
        });
        calls.clear();
        closes.clear();
        EXPECT_EQ(block(set_system_proxy(c.asked)), std::optional<bool>(c.asked));
        // One patch even where the stored value equals the asked one.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].system_proxy, std::optional<bool>(c.asked));
        EXPECT_EQ(calls[0].scope, c.scope);
        EXPECT_TRUE(calls[0].save);
        EXPECT_EQ(closes.size(), c.closes ? 1u : 0u);
    }
}

TEST_F(SettingsActions, AFailedProxyToggleNotifiesOnlyARecordedFailureWithTheWindowAway) {
    Failure failure = sysproxy::make_failure(sysproxy::SystemProxyFailure::system_call_failed(),
                                             Failure("Access is denied."));
    // The executor fails with the same text but records nothing in the pending-failure store, so
    // there is no desktop notification.
    refuse = failure.render();
    EXPECT_EQ(block(toggle_system_proxy()), std::nullopt);
    EXPECT_EQ(desktop_notifications, 0);

    // The executor's failure carries the kind that the write recorded.
    set_settings_action_hooks({.patch_settings = [failure](config::IPallow, bool) -> runtime::Task<Status> {
                                   // Recorded under the operation of the current scope, then
                                   // returned as the same failure, which is what lets
                                   // set_system_proxy find it pending.
                                   notify::pending_failure_store().record_system_proxy_failure(
                                       notify::scope_operation(), failure);
                                   co_return fail(failure);
                               },
                               .main_window_away = [this] { return window_away; },
                               .notify_system_proxy_failed = [this] { ++desktop_notifications; }});
    EXPECT_EQ(block(toggle_system_proxy()), std::nullopt);
    // The failure is recorded now, but the main window is not away, so the count stays at zero.
    EXPECT_EQ(desktop_notifications, 0);
    window_away = true;
    EXPECT_EQ(block(toggle_system_proxy()), std::nullopt);
    // Both conditions hold only in this last run, which gives the single notification.
    EXPECT_EQ(desktop_notifications, 1);
}

}  // namespace
}  // namespace norvane::feat
