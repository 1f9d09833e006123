#pragma once
// The page's requests to restart the core, switch its executable, drop the
// service or go on without it. A failure carries the manager's whole chain.

#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::cmd {

// Commits the profiles draft (a failure there is logged, not fatal), then
// restarts the core; refused at once while another configuration update runs.
runtime::Task<Status> restart_core();

// Switches to the core executable `name` and restarts the core; the outcome
// is also sent as a notice.
runtime::Task<Status> change_clash_core(std::string name);

// Stops the core, removes the service and goes on with the sidecar.
runtime::Task<Status> uninstall_service();

// Goes on with the core as a sidecar while the service cannot be used.
runtime::Task<Status> continue_with_sidecar();

}  // namespace norvane::cmd
