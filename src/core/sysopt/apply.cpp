// The write transaction: makes the Windows proxy settings match the
// settings document, under the controller's write and guard locks.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "libs/sysproxy/error.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "libs/sysproxy/writer.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/notification_scope.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/core/sysopt/controller.hpp"
#include "src/core/sysopt/desired_state.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/utils/server/state.hpp"

namespace norvane::sysopt {

namespace {

enum class Step { Fixed, Pac };

struct WriteOutcome {
    int completed = 0;
    std::optional<Failure> failure;
};

Status run_step(Step step, const sysproxy::Sysproxy& fixed, const sysproxy::Autoproxy& pac) {
    if (step == Step::Fixed) return sysproxy::set_system_proxy(fixed);
    return sysproxy::apply_autoproxy(pac);
}

runtime::Task<Result<WriteOutcome>> write_plan(sysproxy::Sysproxy fixed, sysproxy::Autoproxy pac) {
    // The step that turns the old mode off runs before the one that turns
    // the new mode on.
    std::array<Step, 2> order{Step::Fixed, Step::Pac};
    if (!pac.enable && fixed.enable) order = {Step::Pac, Step::Fixed};
    try {
        co_return co_await runtime::run_blocking([order, fixed, pac]() -> WriteOutcome {
            WriteOutcome outcome;
            for (Step step : order) {
                if (auto done = run_step(step, fixed, pac); !done) {
                    outcome.failure = std::move(done.error());
                    return outcome;
                }
                ++outcome.completed;
            }
            return outcome;
        });
    } catch (const std::exception& e) {
        co_return fail(Failure(e.what()).context("the system proxy write task did not finish"));
    }
}

// Windows call failures of a write are system-proxy failures, so they are
// recorded and reach the command with their code.
Failure with_system_call_kind(Failure failure) {
    if (!sysproxy::find_system_proxy_failure_kind(failure) && sysproxy::chain_has_system_call(failure))
        return sysproxy::make_failure(sysproxy::SystemProxyFailure::system_call_failed(), std::move(failure));
    return failure;
}

runtime::Task<Status> write_system_proxy_state(SysproxyController& controller) {
    auto write_guard = co_await controller.write_lock().lock();
    const config::Config* store = co_await config::global_config();
    std::shared_ptr<const config::IPallow> first = store->pallow_draft().latest();
    std::uint16_t mixed_port = co_await config::configured_mixed_port();
    auto server_port = server::embedded_server_port();
    if (!server_port) co_return fail(server_port.error());
    std::shared_ptr<const config::IPallow> second = store->pallow_draft().latest();
    auto desired = desired_state(*first, *second, mixed_port, *server_port);
    if (!desired) co_return fail(desired.error());

    sysproxy::Sysproxy fixed;
    sysproxy::Autoproxy pac;
    OffPair off;
    controller.with_cache([&](sysproxy::Sysproxy& cached_fixed, sysproxy::Autoproxy& cached_pac) {
        cached_fixed = desired->sysproxy;
        cached_pac = desired->autoproxy;
        fixed = cached_fixed;
        pac = cached_pac;
        off = {cached_fixed, cached_pac};
        off.sysproxy.enable = false;
        off.autoproxy.enable = false;
    });

    if (fixed.enable || pac.enable) {
        // Recorded before the desktop is written: a run killed between the
        // two must not leave a proxy behind that the next run cannot tell
        // from the user's own. What was recorded before stays until the
        // write succeeds.
        AppliedProxy wanted = fixed.enable ? AppliedProxy(fixed) : AppliedProxy(pac);
        auto applied = co_await applied_proxies(controller);
        if (std::find(applied.begin(), applied.end(), wanted) == applied.end()) applied.push_back(wanted);
        if (auto recorded = co_await record_applied_proxies(controller, std::move(applied)); !recorded) {
            co_return fail(
                std::move(recorded.error()).context("failed to record the system proxy this program sets"));
        }
    }

    auto guard_guard = co_await controller.guard_lock().lock();
    bool restart = controller.read_monitor(
        [](sysproxy::GuardMonitor& monitor) { return monitor.state() != sysproxy::GuardState::Stopped; });
    auto receiver = controller.read_monitor([](sysproxy::GuardMonitor& monitor) {
        monitor.stop_guard_monitor_task();
        return monitor.subscribe_idle();
    });
    bool guard_ended =
        co_await sysproxy::wait_for_guard_idle(receiver, controller.timings().guard_stop_limit);

    if (!fixed.enable && !pac.enable && !co_await holds_what_this_process_set(controller)) {
        // Off, and what is in force is not ours (nothing, or a proxy the user
        // or another program set): the settings stay as they are.
        co_await update_applied_record(controller, {});
        controller.set_in_force(false);
        controller.write_monitor(
            [&](sysproxy::GuardMonitor& monitor) { monitor.set_guard_type(std::move(desired->guard_type)); });
        co_return Status{};
    }

    auto outcome = co_await write_plan(fixed, pac);
    if (!outcome) {
        co_return fail(
            co_await recover_failed_proxy_write(controller, off, std::move(outcome.error()), false, restart));
    }
    if (outcome->completed == 2 && !guard_ended) {
        // A guard still busy in a check could write its old record back
        // after ours: wait for it once more, then write ours again.
        co_await stop_guard_with_timeout(controller);
        outcome = co_await write_plan(fixed, pac);
        if (!outcome) {
            co_return fail(co_await recover_failed_proxy_write(controller, off, std::move(outcome.error()),
                                                               true, restart));
        }
        if (outcome->completed < 2) outcome->completed = 1;  // the first write went through
    }
    if (outcome->completed < 2) {
        co_return fail(co_await recover_failed_proxy_write(controller, off, std::move(*outcome->failure),
                                                           outcome->completed >= 1, restart));
    }
    controller.write_monitor(
        [&](sysproxy::GuardMonitor& monitor) { monitor.set_guard_type(std::move(desired->guard_type)); });
    std::vector<AppliedProxy> applied;
    if (fixed.enable) {
        applied.emplace_back(fixed);
    } else if (pac.enable) {
        applied.emplace_back(pac);
    }
    co_await update_applied_record(controller, std::move(applied));
    controller.set_in_force(fixed.enable || pac.enable);
    co_return Status{};
}

}  // namespace

runtime::Task<Status> apply_system_proxy() {
    SysproxyController& controller = SysproxyController::global();
    Status result = co_await write_system_proxy_state(controller);
    notify::FailedOperation operation = notify::scope_operation();
    if (!result) {
        Failure failure = with_system_call_kind(std::move(result.error()));
        notify::pending_failure_store().record_system_proxy_failure(operation, failure);
        co_return fail(std::move(failure));
    }
    notify::pending_failure_store().clear_pending_failures_for(operation);
    co_return Status{};
}

runtime::Task<Status> apply_proxy_after_core_start() {
    if (auto applied = co_await apply_system_proxy(); !applied) co_return applied;
    co_return co_await reapply_system_proxy_and_guard();
}

runtime::Task<void> wait_for_proxy_write_lock() {
    auto guard = co_await SysproxyController::global().write_lock().lock();
}

}  // namespace norvane::sysopt
