/*
 * Runs one privileged service operation and settles what the run state says afterwards.
 * run_privileged_service_action_detailed takes the service operation guard and maps the state to
 * an action: an action runs its step on a blocking thread, while a state without one is applied
 * and judged by service_state_verdict. A finished install or reinstall counts as successful only
 * once wait_for_service_ipc has seen the service accepted; a failed step is followed by a probe of
 * the registration. The guard is released before the tray is refreshed, which happens after
 * success only.
 */
#include "src/core/service/service_actions.hpp"

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/core/service/endpoint.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::service {

using runstate::PendingAction;
using runstate::ServiceStateKind;

namespace {

// A kind that falls to the default has no privileged step, and nullopt sends the caller to
// service_state_verdict instead.
std::optional<PendingAction> action_of(ServiceStateKind kind) {
    switch (kind) {
        case ServiceStateKind::InstallRequired:
            return PendingAction::Install;
        case ServiceStateKind::UninstallRequired:
            return PendingAction::Uninstall;
        case ServiceStateKind::ReinstallRequired:
            return PendingAction::Reinstall;
        case ServiceStateKind::ForceReinstallRequired:
            return PendingAction::ForceReinstall;
        default:
            return std::nullopt;
    }
}

// The text opens the failure context, as in "uninstall service failed".
std::string_view action_failure_name(PendingAction a) {
    switch (a) {
        case PendingAction::Install:
            return "install service";
        case PendingAction::Uninstall:
            return "uninstall service";
        case PendingAction::Reinstall:
            return "reinstall service";
        case PendingAction::ForceReinstall:
            return "force reinstall service";
    }
    return "install service";
}

// Resolves the action to one callable first and then runs it away from the async threads, because
// a step blocks until it is done. The callable is captured by value, so the blocking thread works
// on its own copy.
runtime::Task<InstallStepResult> run_service_action_blocking(const ServiceActionSteps& steps,
                                                             PendingAction a) {
    std::function<InstallStepResult()> step;
    switch (a) {
        case PendingAction::Install:
            step = steps.install;
            break;
        case PendingAction::Uninstall:
            // The uninstall step has a plain failure, which is wrapped here without a verification
            // report. An unset step is not wrapped: the lambda would make step look present, and
            // calling the empty function inside it would throw.
            if (steps.uninstall)
                step = [fn = steps.uninstall]() -> InstallStepResult {
                    if (auto done = fn(); !done)
                        return std::unexpected(
                            service_ipc::InstallerError{std::move(done.error()), std::nullopt});
                    return {};
                };
            break;
        case PendingAction::Reinstall:
            step = steps.reinstall;
            break;
        case PendingAction::ForceReinstall:
            step = steps.force_reinstall;
            break;
    }
    auto r = co_await runtime::run_blocking([step]() -> InstallStepResult {
        // Turns a step that the context left unset into an ordinary failure instead of an
        // exception.
        if (!step)
            return std::unexpected(service_ipc::InstallerError{Failure("no step for this action"), {}});
        return step();
    });
    if (!r) {
        // Only the failure gains context; the verification report in the same error stays as the
        // step returned it.
        r.error().failure =
            std::move(r.error().failure).context(fmt::format("{} failed", action_failure_name(a)));
        co_return r;
    }
    co_return InstallStepResult{};
}

}  // namespace

// Success does not imply that the service will be used: NotInstalled and SidecarAllowed pass as
// well as Ready. The kinds that require an action would end in the default, but action_of catches
// them before run_privileged_service_action_detailed asks for a verdict.
Status service_state_verdict(const runstate::ServiceState& state) {
    switch (state.kind) {
        case ServiceStateKind::Checking:
            return fail("service status is still being checked");
        case ServiceStateKind::Ready:
            NV_LOG_INFO(Service, "服务就绪，直接启动");
            return {};
        case ServiceStateKind::NotInstalled:
            NV_LOG_INFO(Service, "service is not installed; Sidecar is available");
            return {};
        case ServiceStateKind::NeedsReinstall:
            return fail("service needs reinstall; explicit authorization is required");
        case ServiceStateKind::SidecarAllowed:
            NV_LOG_INFO(Service, "Sidecar was explicitly allowed for this app session");
            return {};
        case ServiceStateKind::Unavailable:
            NV_LOG_INFO(Service, "服务不可用: {}，将使用Sidecar模式", state.reason);
            return fail(fmt::format("服务不可用: {}", state.reason));
        default:
            return {};
    }
}

// With the default context the 61 probes are separated by 60 pauses of 500 ms, so a silent service
// is given up after about 30 s plus the time of the probes.
runtime::Task<Status> wait_for_service_ipc(const ServiceActionContext& ctx) {
    bool rejected = false;
    auto r = co_await wait_for_service_readiness(ctx.probe, ctx.ipc_wait_attempts, ctx.ipc_wait_interval,
                                                 &rejected);
    if (r) co_return Status{};
    // A rejection has recorded its health already; an unreachable service has not.
    if (!rejected)
        ctx.probe.run_state->set_service_health(runstate::ServiceHealth::unavailable(
            fmt::format("service IPC did not become available: {}", r.error().render())));
    co_return fail(std::move(r.error()).context("service IPC did not become available"));
}

// Keeps the failure and drops the installer's verification report, for callers that only need to
// know whether it worked.
runtime::Task<Status> run_privileged_service_action(const ServiceActionContext& ctx,
                                                    runstate::ServiceState state) {
    auto done = co_await run_privileged_service_action_detailed(ctx, std::move(state));
    if (!done) co_return fail(std::move(done.error().failure));
    co_return Status{};
}

runtime::Task<InstallStepResult> run_privileged_service_action_detailed(const ServiceActionContext& ctx,
                                                                        runstate::ServiceState state) {
    // Wraps a failure that did not come from an installer and so has no report.
    auto plain = [](Failure failure) {
        return std::unexpected(service_ipc::InstallerError{std::move(failure), std::nullopt});
    };
    auto& run_state = *ctx.probe.run_state;
    // A refused guard returns before the run state is touched.
    auto guard = run_state.begin_service_operation();
    if (!guard) co_return plain(std::move(guard.error()));
    InstallStepResult result;
    if (auto action = action_of(state.kind)) {
        // Remembers whether the Sidecar was allowed before the pending action replaced that state;
        // it is needed below if the operation fails.
        bool was_allowed = run_state.set_pending_action(*action);
        NV_LOG_INFO(Service, "running privileged service action {}", runstate::pending_action_name(*action));
        auto step = co_await run_service_action_blocking(ctx.steps, *action);
        if (!step) {
            // A failed step may still have changed the registration, so the service is probed
            // again rather than assumed to be as before.
            auto health = co_await probe_service_registration(ctx.probe);
            NV_LOG_WARN(Service, "privileged service action {} did not complete ({}); service is {}",
                        runstate::pending_action_name(*action), step.error().failure.render(),
                        runstate::debug_string(health));
            result = std::move(step);
        } else if (*action == PendingAction::Uninstall) {
            // After an uninstall no service is left to wait for, so the health is set directly.
            run_state.set_service_health({runstate::ServiceHealthKind::NotInstalled, {}});
        } else if (auto ready = co_await wait_for_service_ipc(ctx); !ready) {
            result = plain(std::move(ready.error()));
        }
        // Applies both to a failed step and to a service that did not answer afterwards. It comes
        // last, since the probe and the wait may set the health themselves.
        if (!result && was_allowed && run_state.restore_sidecar_allowance())
            NV_LOG_INFO(Service, "restored the Sidecar this session had already settled on");
    } else {
        run_state.apply_service_state(state);
        if (auto verdict = service_state_verdict(state); !verdict) result = plain(std::move(verdict.error()));
    }
    // The operation ends here, so a slow tray refresh does not keep the next one out.
    guard->release();
    if (!result) co_return result;
    // The operation has already succeeded; a tray failure is logged and does not change the
    // result.
    if (ctx.update_tray) {
        if (auto tray = co_await ctx.update_tray(); !tray)
            NV_LOG_WARN(Service, "failed to refresh tray after service operation: {}", tray.error().render());
    }
    co_return InstallStepResult{};
}

runtime::Task<ServiceActionContext> production_service_action_context() {
    auto settings = co_await config::Config::pallow();
    ServiceActionContext ctx;
    // The core setting falls back to the stable core when unset. update_tray stays empty, so the
    // refresh is skipped unless the caller fills it in.
    ctx.probe = ServiceProbeContext{
        production_service_endpoint(), &machine_service_registry(), &runstate::run_state(),
        settings.latest()->clash_core.value_or(std::string(validate::kStableCoreName))};
    ctx.steps = service_action_steps([] { return dirs::app_resources_dir(); },
                                     [] { return validate::core_executable_dir(); });
    co_return ctx;
}

}  // namespace norvane::service
