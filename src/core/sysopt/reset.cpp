// Turning the system proxy off (with a bounded retry), stopping the guard,
// and restarting it after the settings changed.

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "libs/sysproxy/error.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/notification_scope.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/core/sysopt/controller.hpp"

namespace norvane::sysopt {

namespace {

constexpr int kResetAttempts = 3;

// Taken by stop_proxy_guard and the first step of the re-apply.
draft::AsyncMutex& proxy_control_lock() {
    // Never destroyed: work still running while the process exits may hold it.
    static draft::AsyncMutex& lock = *new draft::AsyncMutex();
    return lock;
}

OffPair take_off_pair(SysproxyController& controller) {
    return controller.with_cache([](sysproxy::Sysproxy& fixed, sysproxy::Autoproxy& pac) {
        fixed.enable = false;
        pac.enable = false;
        return OffPair{fixed, pac};
    });
}

void store_outcome(SysproxyController& controller, SysproxyController::ResetRun& run, Status outcome) {
    std::lock_guard lock(controller.reset_mutex);
    run.result = std::move(outcome);
}

// The running reset's mark: however the reset ends (done, failed, cancelled,
// cut off by a time limit), its outcome is stored for the resets that joined
// it and the mark is cleared, so that the next reset runs.
class ResetMark {
public:
    ResetMark(SysproxyController& controller, std::shared_ptr<SysproxyController::ResetRun> run)
        : controller_(controller), run_(std::move(run)) {}
    ~ResetMark() {
        std::lock_guard lock(controller_.reset_mutex);
        if (!run_->result) {
            run_->result = fail("the system proxy reset was cut off before it finished");
            run_->cut_off = true;
        }
        controller_.current_reset.reset();
        controller_.reset_flag().store(false);
    }
    ResetMark(const ResetMark&) = delete;
    ResetMark& operator=(const ResetMark&) = delete;
    SysproxyController::ResetRun& run() { return *run_; }

private:
    SysproxyController& controller_;
    std::shared_ptr<SysproxyController::ResetRun> run_;
};

runtime::Task<Status> reset_locked(SysproxyController& controller, SysproxyController::ResetRun& run) {
    auto write_guard = co_await controller.write_lock().lock();
    auto guard_guard = co_await controller.guard_lock().lock();
    bool guard_ended = co_await stop_guard_with_timeout(controller);
    if (ProxyInForce in_force = co_await proxy_in_force(controller); in_force != ProxyInForce::Ours) {
        // Nothing of ours is in force: a proxy the user or another program
        // set stays as it is.
        if (in_force == ProxyInForce::NotOurs && !(co_await applied_proxies(controller)).empty())
            NV_LOG_INFO(Core, "the system proxy was changed outside this program; leaving it as it is");
        co_await update_applied_record(controller, {});
        controller.set_in_force(false);
        take_off_pair(controller);
        store_outcome(controller, run, Status{});
        co_return Status{};
    }
    Status result = co_await write_os_proxy_local(take_off_pair(controller));
    if (result && !guard_ended) {
        // The guard may still write its record back: stop it again and
        // write the off pair once more.
        if (!co_await stop_guard_with_timeout(controller)) {
            NV_LOG_WARN(Core, "the system proxy guard did not finish within {}; disabling anyway",
                        sysproxy::duration_text(controller.timings().guard_stop_limit));
        }
        result = co_await write_os_proxy_local(take_off_pair(controller));
    }
    if (!result && sysproxy::chain_has_system_call(result.error())) {
        result = fail(sysproxy::make_failure(sysproxy::SystemProxyFailure::system_call_failed(),
                                             std::move(result.error())));
    }
    if (result) {
        co_await update_applied_record(controller, {});
        controller.set_in_force(false);
    }
    // Kept before the locks go, for a reset that waits on them.
    store_outcome(controller, run, result);
    co_return result;
}

enum class Attempt { Success, Retryable, Final };

}  // namespace

runtime::Task<Status> reset_system_proxy() {
    SysproxyController& controller = SysproxyController::global();
    while (true) {
        std::shared_ptr<SysproxyController::ResetRun> joined;
        std::optional<ResetMark> mine;
        {
            std::lock_guard lock(controller.reset_mutex);
            if (controller.reset_flag().exchange(true)) {
                joined = controller.current_reset;
            } else {
                controller.current_reset = std::make_shared<SysproxyController::ResetRun>();
                mine.emplace(controller, controller.current_reset);
            }
        }
        if (mine) co_return co_await reset_locked(controller, mine->run());
        // A reset is running: wait for it and answer its outcome. It stores
        // the outcome before it lets go of the write lock, or as it ends
        // without finishing; then this reset runs on its own.
        while (true) {
            auto write_guard = co_await controller.write_lock().lock();
            std::optional<Status> outcome;
            bool cut_off = false;
            {
                std::lock_guard lock(controller.reset_mutex);
                outcome = joined->result;
                cut_off = joined->cut_off;
            }
            if (outcome && !cut_off) co_return *outcome;
            if (outcome) break;
            // Took the lock before the running reset did; let it go first.
            write_guard.release();
            co_await runtime::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

runtime::Task<Status> reset_system_proxy_with_retry() {
    SysproxyController& controller = SysproxyController::global();
    Status last;
    for (int index = 0; index < kResetAttempts; ++index) {
        if (index > 0) co_await runtime::sleep_for(controller.timings().retry_pause);
        last = co_await reset_system_proxy();
        if (last) co_return last;
        bool retryable = sysproxy::find_system_proxy_failure_kind(last.error()) ==
                         sysproxy::SystemProxyFailureKind::SystemCallFailed;
        if (!retryable) break;
        if (index + 1 < kResetAttempts) {
            NV_LOG_WARN(Core, "clearing the system proxy failed (attempt {}/{}); retrying: {}", index + 1,
                        kResetAttempts, last.error().render());
        }
    }
    notify::pending_failure_store().record_system_proxy_failure(notify::scope_operation(), last.error());
    co_return last;
}

runtime::Task<void> release_system_proxy_on_quit() {
    co_await stop_proxy_guard();
    if ((co_await applied_proxies(SysproxyController::global())).empty()) co_return;
    if (auto reset = co_await reset_system_proxy_with_retry(); !reset)
        NV_LOG_ERROR(Core, "failed to turn the system proxy off on quit: {}", reset.error().render());
}

runtime::Task<Status> release_system_proxy_after_core_end() {
    co_await stop_proxy_guard();
    if ((co_await applied_proxies(SysproxyController::global())).empty()) co_return Status{};
    co_return co_await reset_system_proxy_with_retry();
}

runtime::Task<void> stop_proxy_guard() {
    auto control = co_await proxy_control_lock().lock();
    co_await stop_guard_monitor(SysproxyController::global());
}

runtime::Task<Status> reapply_system_proxy_and_guard() {
    SysproxyController& controller = SysproxyController::global();
    {
        auto control = co_await proxy_control_lock().lock();
        co_await stop_guard_monitor(controller);
    }
    NV_LOG_INFO(Core, "Refreshing system proxy guard...");
    const config::Config* store = co_await config::global_config();
    std::shared_ptr<const config::IPallow> settings = store->pallow_draft().latest();
    bool active = false;
    {
        auto guard_guard = co_await controller.guard_lock().lock();
        if (!settings->enable_system_proxy.value_or(false)) {
            NV_LOG_INFO(Core, "System proxy is disabled.");
            co_await stop_guard_with_timeout(controller);
        } else if (!settings->enable_proxy_guard.value_or(false)) {
            NV_LOG_INFO(Core, "System proxy guard is disabled.");
            co_await stop_guard_with_timeout(controller);
        } else {
            std::uint64_t seconds = settings->proxy_guard_duration.value_or(30);
            NV_LOG_INFO(Core, "Updating system proxy with duration: {} seconds", seconds);
            auto interval =
                controller.timings().guard_second * static_cast<long>(std::max<std::uint64_t>(seconds, 1));
            controller.write_monitor(
                [&](sysproxy::GuardMonitor& monitor) { monitor.set_guard_interval(interval); });
            NV_LOG_INFO(Core, "Starting system proxy guard...");
            bool started = controller.read_monitor(
                [](sysproxy::GuardMonitor& monitor) { return monitor.start_guard_monitor(); });
            if (!started)
                NV_LOG_WARN(Core, "the system proxy guard refused to start; a previous run has not finished");
            while (controller.read_monitor([](sysproxy::GuardMonitor& m) { return m.state(); }) ==
                   sysproxy::GuardState::Pending) {
                co_await runtime::sleep_for(std::chrono::milliseconds(1));
            }
            active = controller.read_monitor(
                [](sysproxy::GuardMonitor& m) { return m.state() != sysproxy::GuardState::Stopped; });
            if (!active) co_return Status{};
        }
    }
    notify::pending_failure_store().clear_guard_pending_failures();
    co_return Status{};
}

}  // namespace norvane::sysopt
