#pragma once
// The feature actions through which commands, the tray, the hotkeys and the
// backup restore change the settings: one settings patch under the
// configuration-update lock, the TUN check that keeps `enable_tun_mode`
// honest, and the TUN and system-proxy toggles.

#include <functional>
#include <optional>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/config/config.hpp"
#include "src/config/settings/ipallow.hpp"
#include "src/core/notify/run_state_view.hpp"

namespace norvane::feat {

// What these actions need of the subsystems that own the settings effects,
// the run state and the windows. Until those are installed a patch fails
// with "the settings executor is not available", the run state reads as
// not running and no desktop notification is shown.
struct SettingsActionHooks {
    // The settings executor: merges the patch, saves "pallow.yaml" when
    // `save`, applies the effects the patch implies, and restores the files
    // on failure. Runs under the configuration-update lock the caller holds.
    std::function<runtime::Task<Status>(config::IPallow patch, bool save)> patch_settings;
    std::function<notify::RunStateFacts()> run_state;
    // True when the main window is minimized, hidden or not there.
    std::function<bool()> main_window_away;
    std::function<void()> notify_system_proxy_failed;
};
void set_settings_action_hooks(SettingsActionHooks hooks);

// Runs the executor with the held lock; `skip_save` keeps "pallow.yaml" as it is.
runtime::Task<Status> run_pallow_patch(config::ConfigUpdateGuard& guard, config::IPallow patch,
                                       bool skip_save);
// Takes the lock, runs the patch, lets the lock go, then runs the TUN check
// when the patch holds `enable_tun_mode`.
runtime::Task<Status> patch_pallow_config_locked(config::IPallow patch, bool skip_save);

// Turns TUN mode off when the settings ask for it but the run state cannot
// carry it; tells the web view either way it went.
runtime::Task<void> apply_tun_mode();
// The TUN setting after the action.
runtime::Task<bool> toggle_tun_mode(std::optional<bool> skip_save = std::nullopt);
// Stores `enable_system_proxy` as asked and writes the desktop's proxy to
// match (again, when it is stored already); the new value, or nothing when
// the change failed.
runtime::Task<std::optional<bool>> set_system_proxy(bool enable);
// set_system_proxy with the opposite of the stored value.
runtime::Task<std::optional<bool>> toggle_system_proxy();

}  // namespace norvane::feat
