/*
 * Changes settings through one path: an action builds a patch that holds just the field it wants
 * changed, the patch runs through the installed executor under the configuration-update lock, and
 * a patch that touches TUN is followed by a check of the run state. That check may send a second
 * patch that turns TUN off again. The toggles read the latest draft, log a failed patch and report
 * the outcome as their return value. Shared state is the installed hooks and a flag that marks a
 * running automatic switch-off.
 */
#include "src/feat/proxy/settings_actions.hpp"

#include <atomic>
#include <mutex>

#include "libs/logging/log.hpp"
#include "libs/runtime/installed.hpp"
#include "src/core/notify/notification_scope.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/feat/proxy/clash_mode.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::feat {

namespace {

runtime::Installed<SettingsActionHooks> g_hooks;
// True while apply_tun_mode turns TUN off; a check that starts meanwhile returns at once.
std::atomic<bool> g_tun_auto_disable_running{false};

// Returns a copy with each empty hook replaced by a default, so callers need no checks.
SettingsActionHooks hooks() {
    SettingsActionHooks h = g_hooks.get();
    if (!h.patch_settings) {
        h.patch_settings = [](config::IPallow, bool) -> runtime::Task<Status> {
            co_return fail("the settings executor is not available");
        };
    }
    if (!h.run_state) h.run_state = [] { return notify::RunStateFacts{}; };
    if (!h.main_window_away) h.main_window_away = [] { return false; };
    if (!h.notify_system_proxy_failed) h.notify_system_proxy_failed = [] {};
    return h;
}

// Whether TUN cannot work in this run state and nobody is about to fix that.
bool tun_must_go(const notify::RunStateFacts& facts) {
    using notify::ServiceHealthKind;
    // An administrator process is never a reason to turn TUN off, whatever the service reports.
    if (facts.is_admin) return false;
    if (facts.service == ServiceHealthKind::Unknown || facts.service == ServiceHealthKind::Ready)
        return false;
    // An operation under way or an action still pending may change the service state, so the
    // decision is put off.
    if (facts.op_in_flight || facts.pending_action) return false;
    // A missing service is enough by itself; another bad state, such as Unavailable, counts only
    // with sidecar_allowed set.
    return facts.service == ServiceHealthKind::NotInstalled || facts.sidecar_allowed;
}

runtime::Task<std::shared_ptr<const config::IPallow>> latest_settings() {
    const config::Config* store = co_await config::global_config();
    co_return store->pallow_draft().latest();
}

}  // namespace

void set_settings_action_hooks(SettingsActionHooks h) {
    g_hooks.set(std::move(h));
}

// The guard is not used in the body; taking it as a parameter makes callers show that they hold
// the lock.
runtime::Task<Status> run_pallow_patch(config::ConfigUpdateGuard&, config::IPallow patch, bool skip_save) {
    co_return co_await hooks().patch_settings(std::move(patch), !skip_save);
}

runtime::Task<Status> patch_pallow_config_locked(config::IPallow patch, bool skip_save) {
    // Read before the patch is moved away below.
    bool touches_tun = patch.enable_tun_mode.has_value();
    {
        // The block ends the guard's life before apply_tun_mode, which takes the same lock itself.
        auto guard = co_await config::lock_config_update();
        if (auto patched = co_await run_pallow_patch(guard, std::move(patch), skip_save); !patched)
            co_return patched;
    }
    if (touches_tun) co_await apply_tun_mode();
    co_return Status{};
}

runtime::Task<void> apply_tun_mode() {
    // Tested before the lock is requested, so a check started during the switch-off does not wait
    // for the lock that the switch-off holds.
    if (g_tun_auto_disable_running.load()) co_return;
    auto guard = co_await config::lock_config_update();
    SettingsActionHooks h = hooks();
    notify::RunStateFacts facts = h.run_state();
    if (facts.mode == runstate::RunningMode::NotRunning) co_return;
    const config::Config* store = co_await config::global_config();
    // Decides on the committed settings, not on a draft still being edited.
    if (!store->pallow_draft().committed()->enable_tun_mode.value_or(false) || !tun_must_go(facts)) co_return;

    g_tun_auto_disable_running.store(true);
    NV_LOG_INFO(Core, "TUN mode cannot work in the current run state; turning it off");
    config::IPallow patch;
    patch.enable_tun_mode = false;
    // Uses run_pallow_patch directly because the lock is already held here;
    // patch_pallow_config_locked would request it a second time.
    if (auto off = co_await run_pallow_patch(guard, std::move(patch), false); !off) {
        NV_LOG_ERROR(Core, "failed to turn TUN mode off: {}", off.error().render());
        notify::post_notice(notify::NoticeStatus::TunModeAutoDisableFailed, "");
    } else {
        notify::post_notice(notify::NoticeStatus::TunModeAutoDisabled, "");
    }
    g_tun_auto_disable_running.store(false);
}

runtime::Task<bool> toggle_tun_mode(std::optional<bool> skip_save) {
    bool current = (co_await latest_settings())->enable_tun_mode.value_or(false);
    config::IPallow patch;
    patch.enable_tun_mode = !current;
    if (auto patched = co_await patch_pallow_config_locked(std::move(patch), skip_save.value_or(false));
        !patched) {
        NV_LOG_ERROR(ProxMode, "toggle tun mode failed: {}", patched.error().render());
        // The patch failed, so the value from before is returned.
        co_return current;
    }
    notify::announce_frontend_refresh(notify::RefreshKind::Pallow);
    // Read again instead of returning !current: when TUN goes from off to on and the check finds
    // that it cannot work, it is off again by now and the result is false.
    co_return (co_await latest_settings())->enable_tun_mode.value_or(false);
}

runtime::Task<std::optional<bool>> set_system_proxy(bool enable) {
    auto settings = co_await latest_settings();
    const bool current = settings->enable_system_proxy.value_or(false);
    // Connections are closed only when a proxy that is on goes off, and before the patch runs. A
    // failed close is logged and does not stop the change.
    if (!enable && current && settings->auto_close_connection.value_or(false)) {
        if (auto closed = co_await close_all_connections(); !closed)
            NV_LOG_ERROR(ProxMode, "toggle system proxy: failed to close all connections: {}",
                         closed.error().render());
    }
    config::IPallow patch;
    // Also when it is stored already: the patch writes the desktop's proxy
    // again, so a stored "on" the desktop did not take is tried once more.
    patch.enable_system_proxy = enable;
    auto operation =
        enable ? notify::FailedOperation::SystemProxyEnable : notify::FailedOperation::SystemProxyDisable;
    // The patch runs inside the scope, so a failure recorded on the way is tied to this operation.
    Status patched =
        co_await notify::run_in_notification_scope(operation, patch_pallow_config_locked(patch, false));
    if (patched) co_return enable;
    NV_LOG_ERROR(ProxMode, "toggle system proxy failed: {}", patched.error().render());
    SettingsActionHooks h = hooks();
    // The window is asked about only when this same failure is pending in the store; other
    // failures are just logged.
    if (notify::pending_failure_store().is_system_proxy_failure_pending(patched.error()) &&
        h.main_window_away())
        h.notify_system_proxy_failed();
    co_return std::nullopt;
}

runtime::Task<std::optional<bool>> toggle_system_proxy() {
    const bool current = (co_await latest_settings())->enable_system_proxy.value_or(false);
    co_return co_await set_system_proxy(!current);
}

}  // namespace norvane::feat
