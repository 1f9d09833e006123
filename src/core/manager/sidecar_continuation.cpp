// Moving the core from the service to a sidecar: the user's (or a failed
// service action's) choice to go on with the sidecar, and the removal of the
// service with a sidecar started in its place.

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/pending_failures.hpp"

namespace norvane::manager {

namespace {

// NotInstalled and NeedsReinstall pass only while nothing runs: NotRunning / NotInstalled is
// allowed, Sidecar / NotInstalled is not. States left out of both lists, such as Checking and
// Ready, are refused in either mode.
bool continuation_allowed(RunningMode mode, ServiceState state) {
    switch (mode) {
        case RunningMode::Service:
            return false;
        case RunningMode::NotRunning:
            return state == ServiceState::NotInstalled || state == ServiceState::NeedsReinstall ||
                   state == ServiceState::InstallRequired || state == ServiceState::SidecarAllowed ||
                   state == ServiceState::Unavailable;
        case RunningMode::Sidecar:
            return state == ServiceState::InstallRequired || state == ServiceState::SidecarAllowed ||
                   state == ServiceState::Unavailable;
    }
    return false;
}

// TUN cannot work with a non-elevated sidecar while the service is missing
// or given up.
runtime::Task<bool> sidecar_tun_predicate(const RunStateSnapshot& view, bool is_admin) {
    auto settings = co_await config::Config::pallow();
    if (!settings.latest()->enable_tun_mode.value_or(false)) co_return false;
    // An elevated sidecar keeps TUN, and while an operation or action is pending the setting is
    // left as it is.
    if (is_admin || view.op_in_flight || view.pending_action) co_return false;
    using H = notify::ServiceHealthKind;
    // A missing service is enough by itself; a mismatched or unavailable one counts only once
    // sidecar_allowed is set. Unavailable with the flag clear gives false.
    co_return view.service == H::NotInstalled ||
        ((view.service == H::VersionMismatch || view.service == H::Unavailable) && view.sidecar_allowed);
}

}  // namespace

// Takes the update flag, then the config lock, then the lifecycle lock.
// uninstall_service_and_start_sidecar uses the same order, which keeps the two from deadlocking on
// each other.
runtime::Task<Status> CoreManager::continue_with_sidecar_exclusive(std::optional<std::string> reason) {
    // Each failure exit goes through here, so the failure is stored together with the caller's
    // reason as well as returned.
    auto record = [&](Failure failure) {
        return notify::pending_failure_store().record_sidecar_failure(
            std::move(failure), reason ? std::optional<std::string_view>(*reason) : std::nullopt);
    };
    if (auto taken = try_begin_update(); !taken) co_return fail(record(taken.error()));
    UpdateFlagHold release(this);
    std::optional<config::ConfigUpdateGuard> config_lock = co_await config::lock_config_update();
    auto guard = co_await lifecycle_.lock();
    // Undoes the permission to use a sidecar when a later step fails, and publishes only if the
    // update reports a change.
    auto revoke = [&] {
        if (run_state_.update([](RunStateSnapshot& f) { f.sidecar_allowed = false; }) && options_.publish) {
            options_.publish(run_state_.snapshot());
        }
    };

    ServiceStatus status = co_await refresh_service_state();
    // Kept from before the start, because the commit further down depends on whether a core was
    // running on entry.
    const RunningMode mode = running_mode();
    if (!continuation_allowed(mode, status.state)) {
        co_return fail(
            record(Failure(fmt::format("Sidecar continuation is not allowed from {} / {}",
                                       notify::running_mode_text(mode), service_state_text(status.state)))));
    }
    if (mode == RunningMode::NotRunning) {
        // start_core_by_sidecar asks this again; asking here refuses before the run state or the
        // settings are touched.
        if (auto allowed = co_await options_.service->ensure_allows_sidecar(); !allowed) {
            co_return fail(record(map_core_already_running(allowed.error())));
        }
    }
    if (status.state != ServiceState::SidecarAllowed) {
        if (run_state_.snapshot().op_in_flight)
            co_return fail(record(Failure("service operation already running")));
        // Must come before sidecar_tun_predicate, which reads this flag from a fresh snapshot.
        if (run_state_.update([](RunStateSnapshot& f) { f.sidecar_allowed = true; }) && options_.publish) {
            options_.publish(run_state_.snapshot());
        }
    }
    Status prepared;
    if (co_await sidecar_tun_predicate(run_state_.snapshot(), options_.is_admin && options_.is_admin())) {
        prepared = co_await config::turn_off_tun_setting();
    }
    if (prepared) prepared = co_await config::generate_runtime_config();
    // The config lock is let go before the start, while the lifecycle lock stays held to the end.
    config_lock.reset();
    if (!prepared) {
        revoke();
        co_return fail(record(prepared.error()));
    }
    if (options_.proxy.stop_guard) co_await options_.proxy.stop_guard();

    Status started = co_await start_core_inner();
    // A successful start is not enough: it must have ended in Sidecar mode with an odd readiness
    // generation. When a sidecar exits, on_sidecar_exit moves its generation to an even number,
    // for example (7 & ~1) + 2 = 8, so a core that died just after its start is caught here.
    if (started && (running_mode() != RunningMode::Sidecar || !(readiness_generation() & 1))) {
        started = fail("Sidecar did not become ready");
    }
    if (started && mode == RunningMode::NotRunning) (co_await config::Config::runtime()).commit();
    if (started) started = co_await apply_proxy_after_start();
    if (started) co_return Status{};

    Failure failure = started.error();
    // The start's error is copied first, so a failing cleanup adds to it rather than replacing it.
    revoke();
    if (auto stopped = co_await stop_sidecar_and_guard(); !stopped) {
        failure = describe_rollback_failure(failure, stopped.error())
                      .context("failed to clear the proxy before rolling back");
    }
    co_return fail(record(std::move(failure)));
}

runtime::Task<Status> CoreManager::uninstall_service_and_start_sidecar() {
    if (auto taken = try_begin_update(); !taken) co_return taken;
    UpdateFlagHold release(this);
    auto config_lock = co_await config::lock_config_update();
    auto guard = co_await lifecycle_.lock();
    // The core is stopped before the uninstaller runs; if it cannot be stopped, the service stays
    // installed and nothing else is changed.
    if (auto stopped = co_await stop_running_core(); !stopped) co_return stopped;

    Status outcome = co_await options_.service->uninstall_service();
    // The snapshot is taken after the uninstall, so it reflects the run state which that call
    // refreshed. From here each step runs only if the ones before it succeeded, and the first
    // error is carried down to the cleanup.
    if (outcome &&
        co_await sidecar_tun_predicate(run_state_.snapshot(), options_.is_admin && options_.is_admin())) {
        outcome = co_await config::turn_off_tun_setting();
    }
    if (outcome) outcome = co_await config::generate_runtime_config();
    if (outcome) outcome = co_await start_core_inner();
    if (outcome && (running_mode() != RunningMode::Sidecar || !(readiness_generation() & 1))) {
        outcome = fail("Sidecar did not become ready after service uninstall");
    }
    // No check of the earlier mode is needed, as any running core was stopped above.
    if (outcome) (co_await config::Config::runtime()).commit();
    if (outcome) outcome = co_await apply_proxy_after_start();
    if (outcome) co_return Status{};

    Failure failure = outcome.error();
    // Also runs when the uninstall itself failed and no sidecar was started. The old core is not
    // brought back here, and the failure is only returned, not recorded as in
    // continue_with_sidecar_exclusive.
    if (auto stopped = co_await stop_sidecar_and_guard(); !stopped) {
        failure = describe_rollback_failure(failure, stopped.error())
                      .context("failed to clear the proxy before rolling back");
    }
    co_return fail(std::move(failure));
}

}  // namespace norvane::manager
