#pragma once
// One service operation the user asked for (install, uninstall, reinstall,
// repair), run under the service operation guard, followed by the wait
// until the service answers or by a probe of what is really there.

#include <chrono>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/runstate/run_state.hpp"
#include "src/core/service/elevated_tools.hpp"
#include "src/core/service/service_probe.hpp"

namespace norvane::service {

struct ServiceActionContext {
    ServiceProbeContext probe;
    ServiceActionSteps steps;
    // The wait for the service after an install: 61 probes, 500 ms apart.
    unsigned ipc_wait_attempts = 61;
    std::chrono::steady_clock::duration ipc_wait_interval = std::chrono::milliseconds(500);
    std::function<runtime::Task<Status>()> update_tray;
};

// The program's context: the production endpoint and registry, the run
// state, the companion programs of the install folder and the configured core.
runtime::Task<ServiceActionContext> production_service_action_context();

runtime::Task<Status> run_privileged_service_action(const ServiceActionContext& ctx,
                                                    runstate::ServiceState state);
// The same, keeping the installer's verification report of a failed install.
runtime::Task<InstallStepResult> run_privileged_service_action_detailed(const ServiceActionContext& ctx,
                                                                        runstate::ServiceState state);

// The outcome for a state that needs no privileged step.
Status service_state_verdict(const runstate::ServiceState& state);

// Waits until the service answers and is accepted; records an unreachable
// service as Unavailable.
runtime::Task<Status> wait_for_service_ipc(const ServiceActionContext& ctx);

}  // namespace norvane::service
