#pragma once
// The commands that reach the program as a whole: quitting, the lightweight
// mode, the developer tools, the delay test, base-configuration patches,
// the service install actions and the provider-cache sync.

#include <set>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/cmd/app_control.hpp"
#include "src/cmd/service_actions.hpp"
#include "src/ipc/command_table.hpp"
#include "src/utils/results/result_encodings.hpp"

namespace norvane::ipc {

using cmd::AppControlHooks;
using cmd::set_app_control_hooks;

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
