/*
 * Runs a background task that compares the stored proxy settings with the expected ones at a fixed
 * interval and writes the expected ones back when they differ. GuardMonitor is the handle; it and
 * the task share one Shared object with the state, the stop signal, the idle flag and the report
 * sink. A start claims the idle flag, moves Stopped to Pending and spawns the task, which moves on
 * to Running. At its end the task sets Stopped and then idle. Stopping only signals the task, so
 * whoever needs its real end waits through an IdleReceiver.
 */
#include "libs/sysproxy/guard.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include <thread>

#include <fmt/format.h>

#include "libs/sysproxy/error.hpp"
#include "libs/sysproxy/package_log.hpp"
#include "libs/sysproxy/writer.hpp"

namespace norvane::sysproxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace guard_detail {

// A wake-all signal for tasks. Each wait's timer belongs to the waiting
// task's own strand and is only ever touched there, also by the wake-up.
class Signal {
public:
    // True when woken (or `ready` answered true), false when the deadline
    // came first or the waiting task was cancelled.
    runtime::Task<bool> wait_until(Clock::time_point deadline, std::function<bool()> ready) {
        auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        waiter->timer.expires_at(deadline);
        {
            std::lock_guard lock(mutex_);
            // The condition is tested under the same lock that adds the waiter. A change made
            // after a false answer must take this lock in notify_all, and so finds the waiter in
            // the list.
            if (ready && ready()) co_return true;
            waiters_.push_back(waiter);
        }
        boost::system::error_code ec;
        // The error code is taken only to keep the wait from throwing. Whether the waiter was
        // woken is told by `notified`, since a wake-up and a cancelled task both end the wait
        // early.
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(mutex_);
        // After a timeout the waiter is still listed and has to be removed here; after a wake-up
        // the list was already emptied and this finds nothing. The lock also covers the read of
        // `notified`.
        std::erase(waiters_, waiter);
        co_return waiter->notified;
    }

    void notify_all() {
        std::lock_guard lock(mutex_);
        for (auto& waiter : waiters_) {
            waiter->notified = true;
            // The cancel is posted to the waiter's strand, so it runs only once the task has
            // suspended in its wait. Cancelling a timer that nobody waits on yet would do nothing,
            // and the task would sleep on to its deadline. The lambda shares ownership, as it may
            // run after wait_until has returned.
            asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
        }
        waiters_.clear();
    }

    std::mutex& mutex() { return mutex_; }

private:
    // `notified` is read and written under the signal's mutex, the timer only on the waiting
    // task's strand.
    struct Waiter {
        explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
        asio::steady_timer timer;
        bool notified = false;
    };
    std::mutex mutex_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// What the monitor and its task have in common. `state` can already be Stopped while a check is
// still under way; `idle` turns true only when the task has finished with its work, and that is
// what keeps two tasks from running side by side.
struct Shared {
    std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(GuardState::Stopped)};
    Signal stop;
    Signal idle_changed;
    std::mutex idle_mutex;
    bool idle = true;
    std::mutex report_mutex;
    std::function<void(const CheckReport&)> report;

    void set_state(GuardState next) {
        NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor setting state to: {}", guard_state_name(next));
        state.store(static_cast<std::uint8_t>(next));
    }
    GuardState current() const { return static_cast<GuardState>(state.load()); }
    // Moves on only if the state is still `from`, so a stop that came in between is not
    // overwritten. This is how a task that was stopped while Pending learns that it must not
    // begin.
    bool cas(GuardState from, GuardState to) {
        auto expected = static_cast<std::uint8_t>(from);
        if (!state.compare_exchange_strong(expected, static_cast<std::uint8_t>(to))) return false;
        NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor setting state to: {}", guard_state_name(to));
        return true;
    }
    void set_idle(bool value) {
        {
            // The flag's lock is released before notify_all. A waiter's condition takes idle_mutex
            // while holding the signal's mutex, so taking the two in the opposite order here could
            // deadlock.
            std::lock_guard lock(idle_mutex);
            idle = value;
        }
        idle_changed.notify_all();
    }
    void send(const CheckReport& r) {
        // The lock is held while the sink runs, so attach_reports returns only after a call in
        // progress has ended. The sink must not call attach_reports itself, as the mutex is not
        // recursive.
        std::lock_guard lock(report_mutex);
        if (report) report(r);
    }
};

}  // namespace guard_detail

using guard_detail::Shared;

namespace {

// One comparison, and one write if it is needed. The report's number tells the outcome: 0 the
// settings match, 1 they differed and were written back, 2 reading failed, 3 writing failed; 2 and
// 3 also carry the error text. Without a guard type nothing is reported.
void check_once(const GuardType& type, Shared& shared) {
    if (std::holds_alternative<GuardNone>(type)) {
        NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor has no GuardType set, skipping check.");
        return;
    }
    CheckReport report;
    if (const auto* expected = std::get_if<Sysproxy>(&type)) {
        NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor checking Sysproxy: {}", debug_text(*expected));
        auto actual = read_system_proxy();
        if (!actual) {
            NV_SYSPROXY_LOG(Error, kGuardTarget, "Failed to read system proxy: {}",
                            debug_text(actual.error()));
            report = {2, actual.error().render()};
        } else if (same_stored_proxy(*expected, *actual)) {
            report = {0, {}};
        } else {
            NV_SYSPROXY_LOG(Debug, kGuardTarget, "Sysproxy settings do not match! Expected: {}, Actual: {}",
                            debug_text(*expected), debug_text(*actual));
            NV_SYSPROXY_LOG(Debug, kGuardTarget, "Resetting Sysproxy to: {}", debug_text(*expected));
            if (auto written = set_system_proxy(*expected); !written) {
                NV_SYSPROXY_LOG(Error, kGuardTarget, "Failed to set system proxy: {}",
                                debug_text(written.error()));
                report = {3, written.error().render()};
            } else {
                report = {1, {}};
            }
        }
    } else {
        const auto& expected_auto = std::get<Autoproxy>(type);
        NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor checking Autoproxy: {}",
                        debug_text(expected_auto));
        auto actual = read_auto_proxy();
        if (!actual) {
            NV_SYSPROXY_LOG(Error, kGuardTarget, "Failed to read auto proxy: {}", debug_text(actual.error()));
            report = {2, actual.error().render()};
        } else if (*actual == expected_auto) {
            report = {0, {}};
        } else {
            NV_SYSPROXY_LOG(Debug, kGuardTarget, "Autoproxy settings do not match! Expected: {}, Actual: {}",
                            debug_text(expected_auto), debug_text(*actual));
            NV_SYSPROXY_LOG(Debug, kGuardTarget, "Resetting Autoproxy to: {}", debug_text(expected_auto));
            if (auto written = apply_autoproxy(expected_auto); !written) {
                NV_SYSPROXY_LOG(Error, kGuardTarget, "Failed to set auto proxy: {}",
                                debug_text(written.error()));
                report = {3, written.error().render()};
            } else {
                report = {1, {}};
            }
        }
    }
    shared.send(report);
}

// The parameters are taken by value because the coroutine goes on after the spawning call has
// returned, and may outlive the monitor. Later changes of type or interval therefore do not reach
// a running task.
runtime::Task<void> monitor_task(GuardType type, Clock::duration interval, std::shared_ptr<Shared> shared) {
    // The first tick is due at once; ticks missed during a slow check follow
    // one another without delay.
    Clock::time_point next = Clock::now();
    NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor started with interval: {}", duration_text(interval));
    if (!shared->cas(GuardState::Pending, GuardState::Running)) {
        NV_SYSPROXY_LOG(Debug, kGuardTarget,
                        "GuardMonitor was stopped before it started; exiting without checking.");
    } else {
        while (true) {
            GuardState state = shared->current();
            if (state == GuardState::Stopped) break;
            if (state == GuardState::NeedRestart) {
                NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor detected NeedRestart state, stopping...");
                break;
            }
            // True means a stop was signalled; false means the deadline passed and the tick is
            // due.
            if (co_await shared->stop.wait_until(next, nullptr)) {
                NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor received stop notification.");
                break;
            }
            // Counted from the planned time, not from now, so the schedule does not drift. With 30
            // s ticks and a first check that takes 70 s, the ticks for 30 and 60 follow at once
            // and the next wait lasts until 90.
            next += interval;
            check_once(type, *shared);
        }
    }
    // Stopped is stored before the idle flag is raised. In the other order a new start could claim
    // the flag and have its Pending state overwritten by this task.
    shared->set_state(GuardState::Stopped);
    shared->set_idle(true);
}

}  // namespace

std::string duration_text(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Whole seconds are shown as such: 30000 ms gives "30s", 1500 ms gives "1500ms". Fractions of
    // a millisecond are cut off.
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

std::string debug_text(const GuardType& type) {
    if (const auto* s = std::get_if<Sysproxy>(&type)) return fmt::format("Sysproxy({})", debug_text(*s));
    if (const auto* a = std::get_if<Autoproxy>(&type)) return fmt::format("Autoproxy({})", debug_text(*a));
    return "None";
}

std::string_view guard_state_name(GuardState state) {
    switch (state) {
        case GuardState::Running:
            return "Running";
        case GuardState::Stopped:
            return "Stopped";
        case GuardState::NeedRestart:
            return "NeedRestart";
        case GuardState::Pending:
            break;
    }
    return "Pending";
}

runtime::Task<bool> wait_for_guard_idle(IdleReceiver receiver, Clock::duration limit) {
    // The receiver holds only a weak reference, so the answer is false when the shared state is
    // already gone. The local pointer keeps it alive during the wait, which is why the condition
    // can use a raw one.
    auto shared = receiver.shared().lock();
    if (!shared) co_return false;
    Shared* raw = shared.get();
    co_return co_await shared->idle_changed.wait_until(Clock::now() + limit,
                                                       [raw] {
                                                           std::lock_guard lock(raw->idle_mutex);
                                                           return raw->idle;
                                                       }) ||
        [&] {
            // Reached when the wait ended without a wake-up: the flag is read once more, so that a
            // change right at the deadline still counts.
            std::lock_guard lock(raw->idle_mutex);
            return raw->idle;
        }();
}

// Nothing runs until start_guard_monitor is called; until then the monitor only holds its
// defaults, no guard type and 30 seconds.
GuardMonitor::GuardMonitor()
    : guard_type_(GuardNone{}), interval_(std::chrono::seconds(30)), shared_(std::make_shared<Shared>()) {
    NV_SYSPROXY_LOG(Debug, kGuardTarget, "Create GuardMonitor with interval: {}", duration_text(interval_));
    NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardType: {}", "None");
}

GuardMonitor::~GuardMonitor() {
    // Does not wait for the task, which keeps the shared state alive through its own pointer.
    // Removing the sink afterwards ensures that a check still under way cannot call into an owner
    // that is being destroyed.
    stop_guard_monitor_task();
    attach_reports(nullptr);
}

void GuardMonitor::set_guard_type(GuardType type) {
    NV_SYSPROXY_LOG(Debug, kGuardTarget, "Setting guard_type: {}", debug_text(type));
    // A running task works on its own copy of the type, so a change only marks it for restart. The
    // task looks at the mark at the top of its loop and then ends; start_guard_monitor has to be
    // called for the new type to take effect.
    if (shared_->current() != GuardState::Stopped && type != guard_type_) {
        NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardType changed while running, monitor should be restarted.");
        shared_->set_state(GuardState::NeedRestart);
    }
    guard_type_ = std::move(type);
}

void GuardMonitor::set_guard_interval(Clock::duration interval) {
    NV_SYSPROXY_LOG(Debug, kGuardTarget, "Setting interval: {}", duration_text(interval));
    if (shared_->current() != GuardState::Stopped && interval != interval_) {
        NV_SYSPROXY_LOG(Debug, kGuardTarget, "Interval changed while running, monitor should be restarted.");
        shared_->set_state(GuardState::NeedRestart);
    }
    interval_ = interval;
}

// Returns true only when a new task was spawned. Afterwards the type and interval are fixed for
// that task.
bool GuardMonitor::start_guard_monitor() {
    NV_SYSPROXY_LOG(Debug, kGuardTarget, "Starting GuardMonitor...");
    GuardState state = shared_->current();
    if (state == GuardState::Running || state == GuardState::Pending) {
        NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor is already running or pending, skipping start.");
        return false;
    }
    if (state == GuardState::NeedRestart) {
        NV_SYSPROXY_LOG(Debug, kGuardTarget,
                        "GuardMonitor is in NeedRestart state, stopping and restarting...");
        stop_guard_monitor_task();
        // Gives the old task a moment to end before the idle flag is claimed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::unique_lock lock(shared_->idle_mutex);
        // The old task may still be inside a slow check. The start is then refused instead of
        // letting two tasks write the proxy settings, and the caller has to try again later.
        if (!shared_->idle) {
            lock.unlock();
            NV_SYSPROXY_LOG(Warn, kGuardTarget,
                            "GuardMonitor's previous run has not finished yet; not starting.");
            return false;
        }
        shared_->idle = false;
    }
    shared_->idle_changed.notify_all();
    if (!shared_->cas(GuardState::Stopped, GuardState::Pending)) {
        NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor is not in Stopped state, skipping start.");
        // The claim on the idle flag is given back, since no task will do it; otherwise later
        // starts would be refused for good.
        shared_->set_idle(true);
        return false;
    }
    runtime::spawn(monitor_task(guard_type_, interval_, shared_), "system proxy guard");
    NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor spawned successfully.");
    return true;
}

void GuardMonitor::stop_guard_monitor_task() {
    NV_SYSPROXY_LOG(Debug, kGuardTarget, "Stopping GuardMonitor...");
    if (shared_->current() == GuardState::Stopped) {
        NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor is already stopped, skipping stop.");
        return;
    }
    // The state is meant for a task that has not begun or is at the top of its loop, the signal
    // for one that is asleep between ticks. The call returns without waiting for the task to end.
    shared_->set_state(GuardState::Stopped);
    shared_->stop.notify_all();
    NV_SYSPROXY_LOG(Debug, kGuardTarget, "GuardMonitor has been stopped.");
}

IdleReceiver GuardMonitor::subscribe_idle() const {
    return IdleReceiver(shared_);
}

GuardState GuardMonitor::state() const {
    return shared_->current();
}

void GuardMonitor::attach_reports(std::function<void(const CheckReport&)> sink) {
    // Waits for a report in progress to finish, so after passing nullptr the former sink is not
    // called again.
    std::lock_guard lock(shared_->report_mutex);
    shared_->report = std::move(sink);
}

}  // namespace norvane::sysproxy
