/*
 * Runs an install, reinstall or repair of the privileged service and goes on with a sidecar core
 * when the service refuses its cores. run_service_action reaches the core manager and the service
 * only through ServiceActionDeps, whose production version is filled in here. The lock guard
 * covers the core stop and the action; it is released before the result is judged.
 */
#include "src/cmd/service_actions.hpp"

#include <utility>
#include <variant>

#include "src/core/manager/core_manager.hpp"
#include "src/core/runstate/run_state.hpp"
#include "src/core/service/service_actions.hpp"

namespace norvane::cmd {

namespace {

runstate::ServiceStateKind state_of(ServiceAction action) {
    switch (action) {
        case ServiceAction::Install:
            return runstate::ServiceStateKind::InstallRequired;
        case ServiceAction::Reinstall:
            return runstate::ServiceStateKind::ReinstallRequired;
        case ServiceAction::Repair:
            return runstate::ServiceStateKind::ForceReinstallRequired;
    }
    // Reached only by a value outside the enum. With no default case, a compiler can warn when an
    // action is added but not handled.
    return runstate::ServiceStateKind::InstallRequired;
}

// One "name: reason" line per rejected core.
std::string sidecar_reason(const service_ipc::InstallationStatus& status) {
    std::string out;
    for (const auto& core : status.cores) {
        const auto* rejected = std::get_if<service_ipc::CoreRejected>(&core.availability);
        if (!rejected) continue;
        // The break goes between lines, not after the last one; with no rejected core the text
        // stays empty.
        if (!out.empty()) out += '\n';
        out += core.name + ": " + rejected->reason;
    }
    return out;
}

std::unexpected<ServiceActionFailure> failed(ServiceActionFailure::Step step, Failure failure) {
    return std::unexpected(ServiceActionFailure{step, std::move(failure)});
}

}  // namespace

ServiceActionDeps production_service_action_deps() {
    ServiceActionDeps deps;
    // The core manager is looked up at each call, not when the functions are set up.
    deps.lock_core_operations = []() -> runtime::Task<draft::AsyncMutex::Guard> {
        co_return co_await manager::core_manager()->lock_lifecycle();
    };
    deps.stop_running_core = []() -> runtime::Task<Status> {
        co_return co_await manager::core_manager()->stop_running_core();
    };
    deps.run_action = [](ServiceAction action) -> runtime::Task<service::InstallStepResult> {
        auto ctx = co_await service::production_service_action_context();
        co_return co_await service::run_privileged_service_action_detailed(ctx, {state_of(action), {}});
    };
    deps.continue_with_sidecar = [](std::string reason) -> runtime::Task<Status> {
        co_return co_await manager::core_manager()->continue_with_sidecar_exclusive(std::move(reason));
    };
    return deps;
}

// deps is held by reference across the waits, so the caller must keep it alive until the task is
// done.
runtime::Task<std::expected<ipc::ServiceInstallOutcome, ServiceActionFailure>> run_service_action(
    const ServiceActionDeps& deps, ServiceAction action) {
    using Step = ServiceActionFailure::Step;
    // Declared outside the block so that the result outlives the guard.
    service::InstallStepResult done;
    {
        auto guard = co_await deps.lock_core_operations();
        if (action != ServiceAction::Install) {
            // The service's core must not run while its files are replaced.
            if (auto stopped = co_await deps.stop_running_core(); !stopped)
                co_return failed(Step::Action, std::move(stopped.error()));
        }
        done = co_await deps.run_action(action);
    }
    if (done) co_return ipc::ServiceInstallOutcome::service_installed();
    const auto& verification = done.error().verification;
    // Without a status that lists cores there is nothing to show that the service refused them, so
    // the action's own error goes back.
    if (!verification || verification->status.cores.empty())
        co_return failed(Step::Action, std::move(done.error().failure));
    // The service installed but refused its cores: the core goes on as a sidecar.
    std::string reason = sidecar_reason(verification->status);
    // Passed as a copy, since the outcome below still needs the text.
    if (auto continued = co_await deps.continue_with_sidecar(reason); !continued)
        co_return failed(Step::Sidecar, std::move(continued.error()));
    co_return ipc::ServiceInstallOutcome::sidecar(std::move(reason));
}

}  // namespace norvane::cmd
