#pragma once
// Puts the program's service-mode operations together: the production
// service endpoint, the run state, the owner token, the system proxy and
// the controller, and the notices the front-end takes.

#include "libs/runtime/runtime.hpp"
#include "src/core/notify/run_state_view.hpp"

namespace norvane::runstate {
class RunState;
}

namespace norvane::app {

void install_service_mode();

// The start's one look at the service: the client settings, then the
// registration probe, whose findings land in the run state.
runtime::Task<void> probe_service_at_start();

// TUN stays on only when the service may yet run it: an installed service,
// administrator rights, or a service action under way or asked for.
bool tun_needs_switching_off(bool tun_enabled, const notify::RunStateView& view);

// Turns the TUN setting off, under the configuration-update lock, when the
// service is not installed, so that the core can start as a sidecar.
runtime::Task<void> disable_tun_without_service(runstate::RunState& state);

}  // namespace norvane::app
