/*
 * Keeps the record of the proxies this program turned on, compares it with the live settings, and
 * cleans up after a failed proxy write. The record is loaded from the home folder on first use and
 * cached in the controller, where a later write replaces it. File and settings calls run through
 * run_blocking, while the controller's plain mutexes are held only for short copies and
 * assignments. After a partial write the order matters: the guard is cleared first, then both
 * kinds of proxy are turned off.
 */
#include "src/core/sysopt/controller.hpp"

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "libs/sysproxy/error.hpp"
#include "libs/sysproxy/writer.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::sysopt {

SysproxyController& SysproxyController::global() {
    // Left to the process exit: its guard waits on the task runtime, which
    // may be gone by the time static objects are destroyed.
    static auto* const controller = new SysproxyController();
    return *controller;
}

// The monitor has to exist from construction on, because read_monitor and write_monitor
// dereference the pointer without a null check.
SysproxyController::SysproxyController() : monitor_(std::make_unique<sysproxy::GuardMonitor>()) {}

void SysproxyController::set_timings(Timings timings) {
    std::lock_guard lock(timings_mutex_);
    timings_ = timings;
}

// Returns a copy, so a wait that has already taken its limit keeps it when set_timings is called
// meanwhile.
Timings SysproxyController::timings() const {
    std::lock_guard lock(timings_mutex_);
    return timings_;
}

sysproxy::Sysproxy SysproxyController::cached_sysproxy() const {
    std::lock_guard lock(cache_mutex_);
    return sysproxy_;
}

sysproxy::Autoproxy SysproxyController::cached_autoproxy() const {
    std::lock_guard lock(cache_mutex_);
    return autoproxy_;
}

std::optional<std::vector<AppliedProxy>> SysproxyController::applied_if_read() const {
    std::lock_guard lock(cache_mutex_);
    return applied_;
}

void SysproxyController::set_applied(std::vector<AppliedProxy> applied) {
    std::lock_guard lock(cache_mutex_);
    applied_ = std::move(applied);
}

void SysproxyController::set_applied_once(std::vector<AppliedProxy> applied) {
    std::lock_guard lock(cache_mutex_);
    // Two first reads may overlap, and whichever gets here first fills the cache. An empty list
    // also counts as filled, since the test is on the optional and not on its content.
    if (!applied_) applied_ = std::move(applied);
}

void SysproxyController::set_in_force(bool in_force) {
    // The exchange compares and stores in one step, so when two threads both switch false to true,
    // only one of them goes on to call the listener.
    if (in_force_.exchange(in_force) == in_force) return;
    std::function<void()> listener;
    {
        // The listener is copied under the lock and called after its release. A listener that
        // itself calls set_in_force_listener would otherwise lock the same mutex twice.
        std::lock_guard lock(listener_mutex_);
        listener = in_force_listener_;
    }
    if (listener) listener();
}

void SysproxyController::set_in_force_listener(std::function<void()> listener) {
    std::lock_guard lock(listener_mutex_);
    in_force_listener_ = std::move(listener);
}

namespace {

Result<std::filesystem::path> applied_record_path() {
    auto home = dirs::app_home_dir();
    if (!home) return fail(std::move(home.error()));
    return *home / kAppliedProxyFile;
}

}  // namespace

runtime::Task<std::vector<AppliedProxy>> applied_proxies(SysproxyController& controller) {
    if (auto known = controller.applied_if_read()) co_return std::move(*known);
    auto read = co_await runtime::run_blocking([]() -> Result<std::vector<AppliedProxy>> {
        auto file = applied_record_path();
        if (!file) return fail(std::move(file.error()));
        return read_applied_proxies(*file);
    });
    if (!read) {
        NV_LOG_WARN(Core,
                    "the record of the system proxy this program set cannot be read; a proxy an earlier run "
                    "left is not taken off: {}",
                    read.error().render());
        // Caching an empty list after a failed read means later calls in this run do not try the
        // file again.
        read = std::vector<AppliedProxy>{};
    }
    controller.set_applied_once(std::move(*read));
    // Reads the cache again instead of returning the list from the file: if set_applied ran during
    // the file read, its list was kept and is the one to return.
    co_return controller.applied_if_read().value_or(std::vector<AppliedProxy>{});
}

runtime::Task<Status> record_applied_proxies(SysproxyController& controller,
                                             std::vector<AppliedProxy> proxies) {
    // Memory is updated first, from a copy, and the list then moves into the file task. When the
    // file write fails, this run still works with the new list.
    controller.set_applied(proxies);
    co_return co_await runtime::run_blocking([proxies = std::move(proxies)]() -> Status {
        auto file = applied_record_path();
        if (!file) return fail(std::move(file.error()));
        return write_applied_proxies(*file, proxies);
    });
}

runtime::Task<void> update_applied_record(SysproxyController& controller, std::vector<AppliedProxy> proxies) {
    if (auto recorded = co_await record_applied_proxies(controller, std::move(proxies)); !recorded) {
        NV_LOG_WARN(Core, "failed to update the record of the system proxy this program set: {}",
                    recorded.error().render());
    }
}

runtime::Task<ProxyInForce> proxy_in_force(SysproxyController& controller) {
    auto applied = co_await applied_proxies(controller);
    if (applied.empty()) co_return ProxyInForce::NotOurs;
    try {
        co_return co_await runtime::run_blocking([applied = std::move(applied)]() -> ProxyInForce {
            // Each kind of setting is read at most once per call, and only when a record of that
            // kind comes up. The outer optional means not read yet, the inner Result whether the
            // read worked.
            std::optional<Result<sysproxy::Sysproxy>> fixed_now;
            std::optional<Result<sysproxy::Autoproxy>> pac_now;
            bool no_settings = false;
            // Unreadable settings count as ours, so that the off write reports
            // what is wrong; a desktop without proxy settings holds nothing.
            auto unreadable = [&](const Failure& failure) {
                if (sysproxy::sysproxy_error_kind(failure) != sysproxy::SysproxyErrorKind::NotSupport)
                    return true;
                no_settings = true;
                return false;
            };
            for (const auto& proxy : applied) {
                if (const auto* fixed = std::get_if<sysproxy::Sysproxy>(&proxy)) {
                    if (!fixed_now) fixed_now = sysproxy::read_system_proxy();
                    // A failed read lets unreadable decide, a good one is compared with the
                    // record. One match is enough: if the fixed record differs but the PAC record
                    // is equal, the answer is Ours.
                    if (!*fixed_now ? unreadable(fixed_now->error())
                                    : sysproxy::same_stored_proxy(*fixed, **fixed_now))
                        return ProxyInForce::Ours;
                } else {
                    if (!pac_now) pac_now = sysproxy::read_auto_proxy();
                    if (!*pac_now ? unreadable(pac_now->error())
                                  : **pac_now == std::get<sysproxy::Autoproxy>(proxy))
                        return ProxyInForce::Ours;
                }
            }
            // Reached only when no record counted as ours. A single NotSupport failure then gives
            // NoProxySettings, even if the other kind could be read and merely differed.
            return no_settings ? ProxyInForce::NoProxySettings : ProxyInForce::NotOurs;
        });
    } catch (const std::exception&) {
        // An exception from the blocking task is treated like unreadable settings, so the caller
        // still goes on to the off write.
        co_return ProxyInForce::Ours;
    }
}

runtime::Task<bool> holds_what_this_process_set(SysproxyController& controller) {
    co_return co_await proxy_in_force(controller) == ProxyInForce::Ours;
}

runtime::Task<bool> stop_guard_monitor(SysproxyController& controller) {
    // Held until this coroutine ends, so also during the wait. stop_guard_with_timeout does not
    // take the lock itself, which lets a caller that already has it use that function directly.
    auto guard = co_await controller.guard_lock().lock();
    co_return co_await stop_guard_with_timeout(controller);
}

runtime::Task<bool> stop_guard_with_timeout(SysproxyController& controller) {
    // Stop and subscribe share one hold of the monitor lock, so no write_monitor call gets in
    // between. The lock is released before the wait below.
    auto receiver = controller.read_monitor([](sysproxy::GuardMonitor& monitor) {
        monitor.stop_guard_monitor_task();
        return monitor.subscribe_idle();
    });
    auto limit = controller.timings().guard_stop_limit;
    if (co_await sysproxy::wait_for_guard_idle(receiver, limit)) co_return true;
    NV_LOG_WARN(Core, "the system proxy guard did not finish within {}", sysproxy::duration_text(limit));
    // False means only that the limit ran out, 10 seconds by default; the guard's task may still
    // be running.
    co_return false;
}

void settle_guard_after_failed_write(SysproxyController& controller, bool clear, bool restart) {
    // Clearing wins over restarting: with both flags true the guard type becomes none and no start
    // is tried.
    if (clear) {
        controller.write_monitor(
            [](sysproxy::GuardMonitor& monitor) { monitor.set_guard_type(sysproxy::GuardNone{}); });
        return;
    }
    if (restart) {
        bool started = controller.read_monitor(
            [](sysproxy::GuardMonitor& monitor) { return monitor.start_guard_monitor(); });
        if (!started)
            NV_LOG_WARN(
                Core,
                "the system proxy guard refused to start again after a failed write; it is not running");
    }
}

runtime::Task<Failure> recover_failed_proxy_write(SysproxyController& controller, OffPair off,
                                                  Failure failure, bool partial, bool restart) {
    // Progress can only raise the flag. With 1 completed write a false flag becomes true; with 0
    // the caller's value stands.
    if (auto progress = sysproxy::proxy_write_progress(failure); progress && progress->completed >= 1)
        partial = true;
    // Must come before the off write, since a guard still set to enforce the proxy could turn it
    // on again.
    settle_guard_after_failed_write(controller, partial, restart);
    if (!partial) co_return failure;
    // Half of it written, then forced off: no proxy of ours counts as set.
    controller.set_in_force(false);
    // A failure here is only logged, so the caller gets the failure of the original write, with
    // the context added below.
    if (auto forced = co_await write_os_proxy_local(std::move(off)); !forced) {
        NV_LOG_WARN(Core, "failed to force the system proxy off after a partial write: {}",
                    forced.error().render());
    }
    co_return std::move(failure).context(
        "the system proxy was left partly applied; turning it off was attempted");
}

runtime::Task<Status> write_os_proxy_local(OffPair off) {
    try {
        co_return co_await runtime::run_blocking([off = std::move(off)]() -> Status {
            // The result is kept rather than returned at once, so that the PAC record is still
            // turned off when this call fails. If both fail, both are logged and the fixed proxy's
            // failure is returned.
            Status first = sysproxy::set_system_proxy(off.sysproxy);
            if (!first)
                NV_LOG_WARN(Core, "failed to turn the {} off: {}", "global proxy", first.error().render());
            Status second = sysproxy::apply_autoproxy(off.autoproxy);
            if (!second) NV_LOG_WARN(Core, "failed to turn the {} off: {}", "PAC", second.error().render());
            if (!first) return first;
            return second;
        });
    } catch (const std::exception& e) {
        // Turns an exception into a Failure, so recover_failed_proxy_write can handle it as an
        // ordinary failed Status.
        co_return fail(Failure(e.what()).context("the system proxy write task did not finish"));
    }
}

}  // namespace norvane::sysopt
