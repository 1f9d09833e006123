#pragma once
// The bodies of the commands that reach the program as a whole: quitting,
// the lightweight mode, the developer tools and the base-configuration patch
// through the executor the program installs.

#include <functional>
#include <memory>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/cmd/clash_patch_effects.hpp"

namespace norvane::shell {
class App;
}

namespace norvane::cmd {

// What the program installs at setup: the bodies that live above the command
// layer. Until they are installed the commands say so instead of claiming
// work that did not happen.
struct AppControlHooks {
    std::function<runtime::Task<void>()> quit_app;
    // True when the mode was switched on.
    std::function<runtime::Task<bool>()> enter_lightweight_mode;
    // The configuration patch executor on "config.yaml" with the classified effects.
    ClashPatchExecutor patch_base_config;
};
void set_app_control_hooks(AppControlHooks hooks);

// Closes the main window and its page; fails when the mode is not installed
// yet. Already being in the mode is no failure.
runtime::Task<Status> entry_lightweight_mode();

// Saves the configuration, stops the core and ends the program; returns
// only when quitting was cancelled or the quit path is not installed yet.
runtime::Task<void> exit_app();

// Opens the main window's developer tools, or closes them when open.
void open_devtools(const std::shared_ptr<shell::App>& app);

// Patches "config.yaml" through the installed executor.
runtime::Task<Status> patch_base_config(values::YamlMapping patch);

}  // namespace norvane::cmd
