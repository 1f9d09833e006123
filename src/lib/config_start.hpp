#pragma once
// The configuration start: the steps between the configuration store and a
// running core, one after another; a failing step is logged and the next
// one runs.

#include <functional>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::lib {

// Steps owned by the core manager, the service mode and the tray. An unset
// step is skipped with a debug record: its owner is not installed.
struct ConfigStartHooks {
    // Probes the privileged service once so that the TUN check sees its state.
    std::function<runtime::Task<void>()> probe_service;
    // Default chain items and the translation locale.
    std::function<runtime::Task<Status>()> init_defaults;
    // Turns TUN mode off when it cannot work without the service.
    std::function<runtime::Task<void>()> disable_tun_without_service;
    // Writes and checks the runtime configuration (only after the defaults).
    std::function<runtime::Task<Status>()> prepare_runtime;
    std::function<runtime::Task<void>()> ensure_runtime;
    // Starts the core; not waited for.
    std::function<runtime::Task<Status>()> start_core;
    std::function<runtime::Task<void>()> background_services;
    std::function<runtime::Task<Status>()> update_tray;
};
void set_config_start_hooks(ConfigStartHooks hooks);

runtime::Task<void> init_config();
// Spawns init_config once, when the event loop has started.
void spawn_config_start();

// True once init_config has run to its end.
bool resolve_done();

}  // namespace norvane::lib
