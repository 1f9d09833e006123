#pragma once
// The system-proxy controller: the one process-wide owner of the cached
// proxy records, the guard monitor and the locks around writes of the
// Windows proxy settings. Lock order: the write lock before the guard lock;
// the proxy-control lock before the guard lock; the write lock and the
// proxy-control lock are never held together. The monitor's read/write lock
// and the cache lock are held only for single calls, never across a wait.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "libs/draft/async_mutex.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/sysproxy/guard.hpp"
#include "libs/sysproxy/settings.hpp"
#include "src/core/sysopt/applied_record.hpp"

namespace norvane::sysopt {

// Waits and pauses of the controller; tests shorten them.
struct Timings {
    // Longest wait for the guard's task to end.
    std::chrono::steady_clock::duration guard_stop_limit = std::chrono::seconds(10);
    // Pause between two attempts of the reset.
    std::chrono::steady_clock::duration retry_pause = std::chrono::milliseconds(100);
    // What one second of `proxy_guard_duration` lasts.
    std::chrono::steady_clock::duration guard_second = std::chrono::seconds(1);
};

// A fixed-proxy and a PAC record with `enable` false.
struct OffPair {
    sysproxy::Sysproxy sysproxy;
    sysproxy::Autoproxy autoproxy;
};

class SysproxyController {
public:
    // Created on the first system-proxy operation of the process.
    static SysproxyController& global();

    SysproxyController();

    void set_timings(Timings timings);
    Timings timings() const;

    // The cached records: the last desired settings (the reset turns their
    // flags off).
    sysproxy::Sysproxy cached_sysproxy() const;
    sysproxy::Autoproxy cached_autoproxy() const;
    template <class F>
    auto with_cache(F f) {
        std::lock_guard lock(cache_mutex_);
        return f(sysproxy_, autoproxy_);
    }

    // One call on the monitor under the read or the write side of its lock.
    template <class F>
    auto read_monitor(F f) const {
        std::shared_lock lock(monitor_mutex_);
        return f(*monitor_);
    }
    template <class F>
    auto write_monitor(F f) {
        std::unique_lock lock(monitor_mutex_);
        return f(*monitor_);
    }

    // What this program turned on, until it turns it off again or finds that
    // someone else changed it: a core stop or restart, turning the setting
    // off, the quit and the next start after a killed run take back only
    // that, and leave a proxy the user or another program set alone. Kept
    // in the home folder (applied_record.hpp); nothing until it was read.
    // Use applied_proxies and record_applied_proxies below.
    std::optional<std::vector<AppliedProxy>> applied_if_read() const;
    void set_applied(std::vector<AppliedProxy> applied);
    // Only when nothing was read or set yet: a slower first read never
    // replaces what a write recorded meanwhile.
    void set_applied_once(std::vector<AppliedProxy> applied);

    // Whether a proxy this program wrote is in force on the desktop, as the
    // writes of this run left it: on once a write that turns it on went
    // through; off once one that turns it off did, or nothing of ours was
    // found in force, or a write failed half-way (turning it off was then
    // attempted). A write that failed before it changed anything leaves it
    // as it was. The settings alone cannot say this: a desktop may refuse
    // the proxy they ask for.
    bool in_force() const { return in_force_.load(); }
    void set_in_force(bool in_force);
    // Hears every change of in_force (not a repeat of the same value); set
    // once at start, called on the thread of the write.
    void set_in_force_listener(std::function<void()> listener);

    draft::AsyncMutex& write_lock() { return write_lock_; }
    draft::AsyncMutex& guard_lock() { return guard_lock_; }
    std::atomic<bool>& reset_flag() { return reset_flag_; }

    // The outcome of the reset under way, for a reset that comes meanwhile;
    // both under reset_mutex. A reset that ends without finishing (its
    // caller cancelled it or a time limit ran out) is marked cut off.
    struct ResetRun {
        std::optional<Status> result;
        bool cut_off = false;
    };
    std::shared_ptr<ResetRun> current_reset;
    std::mutex reset_mutex;

private:
    mutable std::mutex timings_mutex_;
    Timings timings_;
    mutable std::mutex cache_mutex_;
    sysproxy::Sysproxy sysproxy_;
    sysproxy::Autoproxy autoproxy_;
    mutable std::shared_mutex monitor_mutex_;
    std::unique_ptr<sysproxy::GuardMonitor> monitor_;
    draft::AsyncMutex write_lock_;
    draft::AsyncMutex guard_lock_;
    std::atomic<bool> reset_flag_{false};
    std::optional<std::vector<AppliedProxy>> applied_;
    std::atomic<bool> in_force_{false};
    std::mutex listener_mutex_;
    std::function<void()> in_force_listener_;
};

// Under the guard lock: stops the monitor and waits (bounded) for its task;
// true when it ended in time.
runtime::Task<bool> stop_guard_monitor(SysproxyController& controller);
runtime::Task<bool> stop_guard_with_timeout(SysproxyController& controller);

// After a failed write: a partial write (the flag, or a ProxyWrite error
// with at least one completed write) clears the guard and forces the off
// pair; otherwise the guard is restarted when `restart`. Returns the write's
// failure, with "the system proxy was left partly applied; turning it off
// was attempted" on top when partial.
runtime::Task<Failure> recover_failed_proxy_write(SysproxyController& controller, OffPair off,
                                                  Failure failure, bool partial, bool restart);
void settle_guard_after_failed_write(SysproxyController& controller, bool clear, bool restart);
// On the blocking pool: the off fixed proxy, then the off PAC record (both
// attempted); the first failure.
runtime::Task<Status> write_os_proxy_local(OffPair off);
// What this program turned on and has not taken off, also in an earlier run
// that was killed: the home folder's record, read on first use. A record
// that cannot be read is logged and counts as empty.
runtime::Task<std::vector<AppliedProxy>> applied_proxies(SysproxyController& controller);
// Records what this program turned on (empty: nothing), in memory and in the
// home folder; the failure to write the file is returned.
runtime::Task<Status> record_applied_proxies(SysproxyController& controller,
                                             std::vector<AppliedProxy> proxies);
// record_applied_proxies after the desktop was written: a failure is only
// logged, since what is left in the file is checked against the desktop
// before anything is taken off.
runtime::Task<void> update_applied_record(SysproxyController& controller, std::vector<AppliedProxy> proxies);
// Whether the desktop holds exactly the proxy this program recorded as set.
// Settings that cannot be read count as ours, so that the off write goes
// ahead and reports what is wrong; a desktop that has no proxy settings at
// all holds nothing.
enum class ProxyInForce { Ours, NotOurs, NoProxySettings };
runtime::Task<ProxyInForce> proxy_in_force(SysproxyController& controller);
// proxy_in_force == Ours.
runtime::Task<bool> holds_what_this_process_set(SysproxyController& controller);

// Makes the Windows settings match the settings document.
runtime::Task<Status> apply_system_proxy();
// Turns the system proxy off, when this program turned it on (in this run or
// in one that was killed) and it is still what it wrote; otherwise it leaves
// the settings alone. One attempt.
runtime::Task<Status> reset_system_proxy();
// Up to three attempts, only after a Windows system call failure.
runtime::Task<Status> reset_system_proxy_with_retry();
runtime::Task<void> stop_proxy_guard();
// Restarts or stops the guard after the settings changed.
runtime::Task<Status> reapply_system_proxy_and_guard();
// Returns once no write holds the write lock at that moment.
runtime::Task<void> wait_for_proxy_write_lock();

// What the core lifecycle manager runs once the core is ready: the write
// transaction, then the guard refresh.
runtime::Task<Status> apply_proxy_after_core_start();
// The quit path: stops the guard and, when this program set the system
// proxy, turns it off (with retries). Failures are logged.
runtime::Task<void> release_system_proxy_on_quit();
// After the core ended on its own: the guard stops, and the system proxy is
// turned off when this program had set it.
runtime::Task<Status> release_system_proxy_after_core_end();

}  // namespace norvane::sysopt
