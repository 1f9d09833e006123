#pragma once
// One transaction for every change of the settings ("pallow.yaml") or of the
// base core configuration ("config.yaml") made from the page: merge into the
// document's draft, snapshot the files, make the running program follow the
// change (core, auto-launch, language, system proxy, hotkeys, tray,
// lightweight mode, logging), save, then commit, or discard and put the
// files back.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::app {

// Applied in ascending order.
enum class ConfigEffect : std::uint8_t {
    RestartCore = 0,
    ReloadCore = 1,
    AutoLaunch = 2,
    Language = 3,
    SystemProxy = 4,
    Hotkeys = 5,
    TrayMenu = 6,
    TrayIcon = 7,
    TrayTooltip = 8,
    TrayClickBehavior = 9,
    LightweightMode = 10,
    LogLevel = 11,
    LogRotation = 12,
};
using ConfigEffects = std::set<ConfigEffect>;

// The effects a settings patch calls for: each field it sets, whatever the value.
ConfigEffects collect_settings_update_flags(const config::IPallow& patch);

struct ConfigPatch {
    enum class Kind : std::uint8_t { Settings, BaseConfig };
    Kind kind = Kind::Settings;
    // Settings only: false changes the settings in memory but not "pallow.yaml".
    bool save_file = true;
    config::IPallow settings;
    values::YamlMapping base_config;
    ConfigEffects effects;
};

// What the effects reach in the rest of the program. The core and
// system-proxy steps belong to the core manager; while none is installed
// they fail, so a patch that needs them is rolled back instead of claiming
// a change that did not happen.
struct SettingsEffectHooks {
    // The core manager's configuration-update slot, taken without waiting.
    std::function<Status()> try_begin_update;
    std::function<void()> release_update;
    // Code 0: regenerate the runtime configuration, restart the core, commit
    // the runtime draft when a core became ready.
    std::function<runtime::Task<Status>()> restart_core;
    // Code 1: regenerate and reload (or restart) the running core.
    std::function<runtime::Task<Status>()> reload_core;
    // Code 4: re-apply the system proxy (on) or write it off and re-apply the guard.
    std::function<runtime::Task<Status>(bool enabled)> apply_system_proxy;
    // Combines a failed change with the failure of putting the files back.
    std::function<Failure(const Failure& change, const Failure& rollback)> describe_rollback_failure;
    // Code 12 in service mode: the service's log writer settings (size in KiB).
    std::function<bool()> core_runs_in_service;
    std::function<runtime::Task<Status>(std::uint64_t max_size_kib, std::uint64_t max_count)>
        update_service_writer;
    // Codes 6-9. Unset: there is no tray to change.
    std::function<runtime::Task<Status>()> update_tray_menu;
    std::function<runtime::Task<Status>()> update_tray_icon;
    std::function<void()> update_tray_tooltip;
    // Fails with "Failed to get main tray" when there is no tray icon.
    std::function<Status(bool menu_on_left_click)> set_tray_menu_on_left_click;
    // Code 5: one shortcut at a time, as the desktop shell takes them
    // (the global hotkeys by default).
    std::function<runtime::Task<Status>(std::string shortcut, std::string function)> register_hotkey;
    std::function<Status(std::string shortcut)> unregister_hotkey;
    // Code 10.
    std::function<void(bool enabled)> set_auto_lightweight;
    // Code 2: whether the program runs with administrator rights.
    std::function<bool()> is_admin;
};
void set_settings_effect_hooks(SettingsEffectHooks hooks);

runtime::Task<Status> apply_settings_effects(const config::IPallow& patch, ConfigEffect effect);

runtime::Task<Status> patch_pallow_settings(ConfigPatch patch);

// The settings path: the caller holds lock_config_update.
runtime::Task<Status> patch_settings_with_effects(config::IPallow patch, bool save_file);

}  // namespace norvane::app
