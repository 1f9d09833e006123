#pragma once
// Installing, reinstalling and repairing the privileged service: the core is
// stopped first (except for an install), the lifecycle lock is held across
// the action, and a service that refuses its cores leaves the core running
// as a sidecar.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "libs/draft/async_mutex.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/service/elevated_tools.hpp"
#include "src/utils/results/result_encodings.hpp"

namespace norvane::cmd {

enum class ServiceAction : std::uint8_t { Install, Reinstall, Repair };

// What an install, reinstall or repair reaches; tests bring their own.
struct ServiceActionDeps {
    // The core manager's lifecycle lock, held across the core stop and the action.
    std::function<runtime::Task<draft::AsyncMutex::Guard>()> lock_core_operations;
    // Stops the running core (reinstall and repair); the caller holds the lock.
    std::function<runtime::Task<Status>()> stop_running_core;
    // The privileged action and the wait until the service answers.
    std::function<runtime::Task<service::InstallStepResult>(ServiceAction action)> run_action;
    // Goes on with the core as a sidecar, for the reason given.
    std::function<runtime::Task<Status>(std::string reason)> continue_with_sidecar;
};
ServiceActionDeps production_service_action_deps();

// Which step failed: the core stop or the action itself, or going on as a
// sidecar after the service refused its cores.
struct ServiceActionFailure {
    enum class Step { Action, Sidecar };
    Step step;
    Failure failure;
};

// Installed, or gone on as a sidecar with one "name: reason" line per
// rejected core.
runtime::Task<std::expected<ipc::ServiceInstallOutcome, ServiceActionFailure>> run_service_action(
    const ServiceActionDeps& deps, ServiceAction action);

}  // namespace norvane::cmd
