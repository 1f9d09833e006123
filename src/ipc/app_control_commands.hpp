#pragma once
// The commands that reach the program as a whole: quitting, the lightweight
// mode, the developer tools, the delay test, base-configuration patches,
// the service install actions and the provider-cache sync.

#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/cmd/clash_patch_effects.hpp"
#include "src/cmd/service_actions.hpp"
#include "src/ipc/command_table.hpp"
#include "src/utils/results/result_encodings.hpp"

namespace norvane::ipc {

// What the program installs at setup: the bodies that live above the command
// layer. Until they are installed the commands say so instead of claiming
// work that did not happen.
struct AppControlHooks {
    std::function<runtime::Task<void>()> quit_app;
    // True when the mode was switched on.
    std::function<runtime::Task<bool>()> enter_lightweight_mode;
    // The configuration patch executor on "config.yaml" with the classified effects.
    cmd::ClashPatchExecutor patch_base_config;
};
void set_app_control_hooks(AppControlHooks hooks);

using cmd::ServiceAction;
using cmd::ServiceActionDeps;

// install_service, reinstall_service and repair_service: the action's code
// for a failed stop or action, SERVICE_SIDECAR_FAILED when going on as a
// sidecar failed.
runtime::Task<std::expected<ServiceInstallOutcome, CommandFailure>> run_service_action(
    const ServiceActionDeps& deps, ServiceAction action);

void add_app_control_commands(std::vector<CommandEntry>& commands);
// The same with other service action deps (tests).
void add_app_control_commands(std::vector<CommandEntry>& commands, ServiceActionDeps service_deps);

}  // namespace norvane::ipc
