#pragma once
// The configuration start: the steps between the configuration store and a
// running core, one after another; a failing step is logged and the next
// one runs.

#include <functional>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::app {

// The seven start-up activities that run side by side and are waited for
// together once the core start has been spawned. Each logs its own failure.
struct BackgroundServiceHooks {
    // Registers the tray icon with its left-click behaviour.
    std::function<runtime::Task<Status>()> create_tray;
    std::function<runtime::Task<void>()> profile_timer;
    // `skip` is true when the user switched the global hotkeys off.
    std::function<runtime::Task<void>(bool skip)> hotkeys;
    std::function<void()> enable_auto_lightweight;
    std::function<runtime::Task<void>()> enter_lightweight;
    std::function<runtime::Task<void>()> auto_backup;
    // Offers a cached update (true: it was installed); then the background checks.
    std::function<runtime::Task<bool>()> offer_cached_update;
    std::function<runtime::Task<void>()> restart_after_update;
    std::function<void()> spawn_background_updates;
};

// Steps owned by the core manager, the service mode, the window and the tray.
// An unset step is skipped with a debug record: its owner is not installed.
struct ConfigStartHooks {
    // Probes the privileged service once so that the TUN check sees its state.
    std::function<runtime::Task<void>()> probe_service;
    // Default chain items and the translation locale.
    std::function<runtime::Task<Status>()> init_defaults;
    // Builds the main window when `should_create` (false with silent start).
    std::function<runtime::Task<void>(bool should_create)> create_main_window;
    // Turns TUN mode off when it cannot work without the service.
    std::function<runtime::Task<void>()> disable_tun_without_service;
    // Writes and checks the runtime configuration (only after the defaults).
    std::function<runtime::Task<Status>()> prepare_runtime;
    std::function<runtime::Task<void>()> ensure_runtime;
    // Starts the core; waited for together with the background services.
    std::function<runtime::Task<Status>()> start_core;
    BackgroundServiceHooks background;
    std::function<runtime::Task<Status>()> update_tray;
};
void set_config_start_hooks(ConfigStartHooks hooks);

runtime::Task<void> init_config();
// Spawns init_config once, when the event loop has started.
void spawn_config_start();

// The joined step: the core start and the seven activities, each to its end.
runtime::Task<void> init_background_services(const ConfigStartHooks& hooks);

// True once init_config has run to its end.
bool resolve_done();

}  // namespace norvane::app
