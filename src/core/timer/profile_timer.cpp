/*
 * Keeps one steady timer per profile that is due for automatic updates and runs the installed
 * runner when it expires. A schedule is built from the profiles document, sync brings the table in
 * line with it, and fire or run_now starts an update whose end calls finish, which arms the next
 * wait. An entry with an update running has no wait armed, and that is what keeps updates of one
 * profile from overlapping. The table and the registered intervals have separate mutexes, and
 * tasks hold the shared State rather than the owner. init must run before refresh touches any
 * timer.
 */
#include "src/core/timer/profile_timer.hpp"

#include <boost/asio/steady_timer.hpp>

#include <mutex>

#include <fmt/format.h>

#include "libs/draft/async_mutex.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/decimal.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/frontend_event.hpp"

namespace norvane::timer {

namespace asio = boost::asio;

namespace {

// Goes from false to true and is not reset here, so an update that starts later passes its
// start-up wait at once.
std::atomic<bool> g_resolve_done{false};

// Far beyond any real interval, and still in range of the steady clock.
constexpr std::uint64_t kMaxDelaySeconds = 1ull << 40;

// On overflow the sign of b tells the direction: subtracting a negative number can only run past
// the top, so 5 minus INT64_MIN gives INT64_MAX, and the other case gives INT64_MIN.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
    return out;
}

// Anything but an explicit false allows automatic updates. Callers dereference option,
// update_interval and uid without further checks, so those tests must stay here.
bool qualifies(const config::PrfItem& item) {
    return item.option && item.option->allow_auto_update != false && item.option->update_interval &&
           *item.option->update_interval != 0 && item.uid;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void mark_resolve_done() {
    g_resolve_done.store(true);
}
bool resolve_done() {
    return g_resolve_done.load();
}

// Depends only on its arguments, so a given `now` yields the same schedule each time. If two items
// share a uid, the later one wins.
TimerSchedule build_timer_schedule(const std::vector<config::PrfItem>& items, std::int64_t now) {
    TimerSchedule out;
    for (const auto& item : items) {
        if (!qualifies(item)) continue;
        std::uint64_t interval = *item.option->update_interval;
        std::uint64_t interval_seconds = values::saturating_mul(interval, 60);
        // A profile with no update time, or a time of 0, waits one full interval from now.
        std::uint64_t first_delay = interval_seconds;
        if (item.updated && *item.updated != 0) {
            auto updated = static_cast<std::int64_t>(std::min<std::uint64_t>(*item.updated, INT64_MAX));
            // An update time in the future, for example after the clock was set back, counts as
            // zero elapsed seconds, which also keeps the cast to unsigned below from wrapping.
            std::int64_t elapsed = std::max<std::int64_t>(saturating_sub(now, updated), 0);
            auto e = static_cast<std::uint64_t>(elapsed);
            // With an interval of 60 minutes (3600 seconds), a profile updated 1000 seconds ago
            // waits 2600 more, and one updated 4000 seconds ago gets 0. The comparison comes first
            // because the unsigned subtraction would wrap.
            first_delay = e >= interval_seconds ? 0 : interval_seconds - e;
        }
        out[*item.uid] = TimerTaskSpec{interval, first_delay};
    }
    return out;
}

struct ProfileAutoUpdateTimer::Entry {
    std::uint64_t interval_minutes = 0;
    // True from the moment an update is decided on until finish, so it also covers the time the
    // update spends posted but not yet begun.
    bool running = false;
    // The profile left the schedule while its update was running. The entry stays so that finish
    // can find and erase it.
    bool retired = false;
    // An update has started since the entry was added: an overdue profile is
    // due at once in the queue too, and must not run a second time.
    bool ran = false;
    std::shared_ptr<asio::steady_timer> wait;  // present while the uid waits for its time
};

// Everything the timer's tasks share; they hold it, so a task that outlives
// the owner still finds it.
struct ProfileAutoUpdateTimer::State : std::enable_shared_from_this<State> {
    Options options;
    // Guards the table and the entries in it. It is a plain mutex, so nothing that holds it may
    // call fire, run_now, finish or sync.
    std::mutex mutex;
    std::map<std::string, Entry> table;
    // Separate from the table's mutex, so a reader asking for an interval does not wait for timers
    // being armed or started.
    mutable std::shared_mutex intervals_mutex;
    std::map<std::string, std::uint64_t> registered_intervals;
    // Held by refresh across its suspensions, which an ordinary mutex lock should not be.
    draft::AsyncMutex refresh_lock;
    std::atomic<bool> started{false};
    std::atomic<std::uint64_t> started_updates{0};

    std::chrono::steady_clock::duration delay_of(std::uint64_t seconds) const {
        return options.second * static_cast<std::int64_t>(std::min(seconds, kMaxDelaySeconds));
    }

    // Caller holds the mutex.
    void arm(const std::string& uid, Entry& entry, std::uint64_t seconds) {
        // An entry has at most one current wait. The old one is cancelled before it is replaced.
        if (entry.wait) entry.wait->cancel();
        auto wait = std::make_shared<asio::steady_timer>(runtime::global().executor(), delay_of(seconds));
        entry.wait = wait;
        // The handler holds the timer itself, so the timer lives until the handler has run, but
        // holds the state only weakly, so a long wait does not keep the state alive. A cancelled
        // wait arrives with an error and does nothing.
        wait->async_wait([weak = weak_from_this(), uid, wait](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->fire(uid, wait);
        });
    }

    void disarm(Entry& entry) {
        if (entry.wait) entry.wait->cancel();
        entry.wait.reset();
    }

    void fire(const std::string& uid, const std::shared_ptr<asio::steady_timer>& which) {
        std::lock_guard lock(mutex);
        auto it = table.find(uid);
        // Cancelling cannot recall a handler that is already queued with success. Comparing the
        // timer pointer makes such a late handler do nothing once its wait was replaced or
        // dropped.
        if (it == table.end() || it->second.wait != which) return;
        it->second.wait.reset();
        if (it->second.running) {
            NV_LOG_DEBUG(Timer, "Timer task already running, skip uid={}", uid);
            return;
        }
        // Set under the lock before the update is posted, so a run_now that gets the lock next
        // sees it and skips.
        it->second.running = true;
        start(uid);
    }

    // Used by init for overdue profiles after sync has filled the table; a uid without an entry is
    // ignored.
    void run_now(const std::string& uid) {
        std::lock_guard lock(mutex);
        auto it = table.find(uid);
        if (it == table.end()) return;
        // An overdue profile was also armed with a delay of 0, so its wait may have fired already.
        // Checking `ran` as well covers an update that has both started and finished by now.
        if (it->second.running || it->second.ran) {
            NV_LOG_DEBUG(Timer, "Timer task already running, skip immediate uid={}", uid);
            return;
        }
        it->second.running = true;
        disarm(it->second);
        start(uid);
    }

    // Called from the destructor of the update's Report object. It either erases a retired entry
    // or arms the next wait, counted from the end of this update.
    void finish(const std::string& uid) {
        std::lock_guard lock(mutex);
        auto it = table.find(uid);
        if (it == table.end()) return;
        it->second.running = false;
        if (it->second.retired) {
            table.erase(it);
            NV_LOG_DEBUG(Timer, "Dropped retired timer task now that its update finished: uid={}", uid);
            return;
        }
        // Uses the interval stored in the entry now, so a change that sync made during the update
        // takes effect here.
        arm(uid, it->second, values::saturating_mul(it->second.interval_minutes, 60));
    }

    // Works in two passes: first drop or retire the entries that are no longer scheduled, then add
    // new ones and adjust those whose interval changed. Entries with an unchanged interval keep
    // their running wait, even if the schedule holds a new first delay.
    void sync(const TimerSchedule& schedule) {
        std::lock_guard lock(mutex);
        for (auto it = table.begin(); it != table.end();) {
            if (schedule.contains(it->first)) {
                ++it;
                continue;
            }
            disarm(it->second);
            if (it->second.running) {
                // Erasing a running entry would let the same uid be added again and started while
                // the old update is still going.
                it->second.retired = true;
                NV_LOG_DEBUG(Timer, "Retiring timer task once its in-flight update reports back: uid={}",
                             it->first);
                ++it;
            } else {
                NV_LOG_DEBUG(Timer, "Removed timer task for uid={}", it->first);
                it = table.erase(it);
            }
        }
        for (const auto& [uid, spec] : schedule) {
            auto it = table.find(uid);
            if (it != table.end()) {
                Entry& entry = it->second;
                // A profile that comes back while its old update still runs keeps its entry, and
                // finish arms it again.
                entry.retired = false;
                if (entry.interval_minutes == spec.interval_minutes) continue;
                entry.interval_minutes = spec.interval_minutes;
                // A running update has no wait to replace; finish will arm one with the new
                // interval.
                if (!entry.running) arm(uid, entry, spec.first_delay);
                NV_LOG_DEBUG(Timer, "Updated timer task interval: uid={}, interval={}min, next fire in {}s",
                             uid, spec.interval_minutes, spec.first_delay);
                continue;
            }
            Entry& entry = table[uid];
            entry.interval_minutes = spec.interval_minutes;
            arm(uid, entry, spec.first_delay);
            NV_LOG_DEBUG(Timer, "Added timer task: uid={}, interval={}min, first fire in {}s", uid,
                         spec.interval_minutes, spec.first_delay);
        }
    }

    // Caller holds the mutex.
    void start(const std::string& uid) {
        NV_LOG_DEBUG(Timer, "Starting timer task: uid={}", uid);
        // Stays set for the life of the entry; run_now is the only reader.
        table[uid].ran = true;
        started_updates.fetch_add(1);
        // Posted: a task may run inline up to its end, which locks the table again.
        asio::post(runtime::global().executor(), [self = shared_from_this(), uid] {
            runtime::spawn(timed_update(self, uid), "profile timer update");
        });
    }

    static runtime::Task<void> timed_update(std::shared_ptr<State> self, std::string uid) {
        // Reports back however the update ends, so the profile is re-armed.
        struct Report {
            std::shared_ptr<State> self;
            std::string uid;
            ~Report() { self->finish(uid); }
        } report{self, uid};
        // The wait is bounded: if the flag is still unset at the deadline, the update goes ahead
        // anyway. The flag is polled every 200 milliseconds.
        auto until = std::chrono::steady_clock::now() + self->options.resolve_wait;
        while (!resolve_done() && std::chrono::steady_clock::now() < until) {
            NV_LOG_DEBUG(Timer, "Waiting for resolve to be done...");
            co_await runtime::sleep_for(std::chrono::milliseconds(200));
        }
        NV_LOG_DEBUG(Timer, "Running timer task for profile: {}", uid);
        notify::send_frontend_event(notify::ProfileUpdateStarted{uid});
        // Without a runner the update counts as a success and does nothing. A returned failure is
        // only logged, and the completed event follows in both cases.
        auto done = self->options.runner ? co_await self->options.runner(uid) : Status{};
        if (!done) {
            NV_LOG_ERROR(Timer, "Failed to update profile uid {}: {}", uid, done.error().render());
        } else {
            NV_LOG_DEBUG(Timer, "timer task completed for uid: {}", uid);
        }
        notify::send_frontend_event(notify::ProfileUpdateCompleted{uid});
    }
};

ProfileAutoUpdateTimer::ProfileAutoUpdateTimer(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

// Stops the pending waits. An update already in flight holds the state by itself and can still
// call finish on it.
ProfileAutoUpdateTimer::~ProfileAutoUpdateTimer() {
    std::lock_guard lock(state_->mutex);
    for (auto& [uid, entry] : state_->table) state_->disarm(entry);
}

std::uint64_t ProfileAutoUpdateTimer::started_updates() const {
    return state_->started_updates.load();
}

std::optional<std::uint64_t> ProfileAutoUpdateTimer::registered_interval(const std::string& uid) const {
    std::shared_lock lock(state_->intervals_mutex);
    auto it = state_->registered_intervals.find(uid);
    if (it == state_->registered_intervals.end()) return std::nullopt;
    return it->second;
}

// The lock is held to the end, so overlapping refreshes build, compare and apply their schedules
// one after the other.
runtime::Task<void> ProfileAutoUpdateTimer::refresh() {
    auto guard = co_await state_->refresh_lock.lock();
    auto draft = co_await config::Config::profiles();
    auto doc = draft.committed();
    TimerSchedule schedule;
    if (doc->items) schedule = build_timer_schedule(*doc->items, unix_now());
    std::map<std::string, std::uint64_t> intervals;
    for (const auto& [uid, spec] : schedule) intervals[uid] = spec.interval_minutes;
    bool changed = false;
    {
        std::unique_lock lock(state_->intervals_mutex);
        // Only uids and intervals are compared. A profile that merely got a new update time causes
        // no change and leaves its timer alone.
        if (state_->registered_intervals != intervals) {
            NV_LOG_INFO(Timer, "Refreshing timer tasks map, count: {}", intervals.size());
            state_->registered_intervals = std::move(intervals);
            changed = true;
        } else {
            NV_LOG_DEBUG(Timer, "No timer changes needed");
        }
    }
    // Before the start the schedule waits for init, which applies it.
    if (changed && state_->started.load()) state_->sync(schedule);
}

runtime::Task<void> ProfileAutoUpdateTimer::init() {
    bool expected = false;
    // The exchange lets exactly one caller through, and it sets the flag before the refresh below,
    // so that refresh may already apply its schedule.
    if (!state_->started.compare_exchange_strong(expected, true)) {
        NV_LOG_DEBUG(Timer, "Timer already initialized, skipping...");
        co_return;
    }
    co_await refresh();
    {
        // The schedule registered before the start (or by the refresh above).
        auto draft = co_await config::Config::profiles();
        auto doc = draft.committed();
        TimerSchedule schedule;
        if (doc->items) schedule = build_timer_schedule(*doc->items, unix_now());
        std::map<std::string, std::uint64_t> intervals;
        for (const auto& [uid, spec] : schedule) intervals[uid] = spec.interval_minutes;
        {
            std::unique_lock lock(state_->intervals_mutex);
            state_->registered_intervals = std::move(intervals);
        }
        // Applied without comparing: if a refresh before the start had registered the same
        // intervals, the refresh above saw no change and armed nothing.
        state_->sync(schedule);
    }
    {
        std::shared_lock lock(state_->intervals_mutex);
        NV_LOG_DEBUG(Timer, "Registered timer task count: {}", state_->registered_intervals.size());
        for (const auto& [uid, interval] : state_->registered_intervals)
            NV_LOG_DEBUG(Timer, "Registered timer task: uid={}, interval={}min", uid, interval);
    }
    auto draft = co_await config::Config::profiles();
    auto doc = draft.committed();
    std::int64_t now = unix_now();
    if (doc->items) {
        for (const auto& item : *doc->items) {
            // A stored time of 0 counts here as an update at the Unix epoch, so such a profile
            // runs now, although its schedule entry waits a full interval.
            if (!qualifies(item) || !item.updated) continue;
            std::uint64_t interval_seconds = values::saturating_mul(*item.option->update_interval, 60);
            auto updated = static_cast<std::int64_t>(std::min<std::uint64_t>(*item.updated, INT64_MAX));
            std::int64_t elapsed = saturating_sub(now, updated);
            // The sign is tested before the cast, since a negative value would turn into a huge
            // unsigned one and look overdue.
            if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < interval_seconds) continue;
            NV_LOG_INFO(Timer, "Running overdue timer task immediately: uid={}", *item.uid);
            state_->run_now(*item.uid);
        }
    }
    NV_LOG_INFO(Timer, "Timer initialization completed");
}

namespace {

std::mutex g_runner_mutex;
ProfileAutoUpdateTimer::Runner g_runner;

// Looks the runner up at each update, so one installed after the timer was created is still used.
// It is copied under the lock and awaited outside it, so a long update does not block
// set_profile_update_runner.
runtime::Task<Status> run_installed_update(std::string uid) {
    ProfileAutoUpdateTimer::Runner runner;
    {
        std::lock_guard lock(g_runner_mutex);
        runner = g_runner;
    }
    if (!runner) co_return fail("the profile refresh is not installed");
    co_return co_await runner(std::move(uid));
}

}  // namespace

void set_profile_update_runner(ProfileAutoUpdateTimer::Runner runner) {
    std::lock_guard lock(g_runner_mutex);
    g_runner = std::move(runner);
}

// Built on the first call, with the default second length and start-up wait.
ProfileAutoUpdateTimer& profile_timer() {
    static ProfileAutoUpdateTimer timer(ProfileAutoUpdateTimer::Options{&run_installed_update});
    return timer;
}

runtime::Task<void> init_profile_timer() {
    co_await profile_timer().init();
}

runtime::Task<void> refresh_profile_timer() {
    co_await profile_timer().refresh();
}

// Gives nothing for a profile that is not registered, not in the latest document or never updated.
// An update at 1700000000 with a 60-minute interval gives 1700003600.
runtime::Task<std::optional<std::int64_t>> get_next_update_time(const ProfileAutoUpdateTimer& timer,
                                                                std::string uid) {
    NV_LOG_DEBUG(Timer, "Getting next update time, uid={}", uid);
    auto interval = timer.registered_interval(uid);
    if (!interval) co_return std::nullopt;
    auto draft = co_await config::Config::profiles();
    auto doc = draft.latest();
    if (!doc->items) co_return std::nullopt;
    for (const auto& item : *doc->items) {
        if (item.uid != uid) continue;
        std::uint64_t updated = item.updated.value_or(0);
        if (updated == 0) co_return std::nullopt;
        std::uint64_t next = 0;
        if (__builtin_add_overflow(updated, values::saturating_mul(*interval, 60), &next) || next > INT64_MAX)
            co_return INT64_MAX;
        co_return static_cast<std::int64_t>(next);
    }
    co_return std::nullopt;
}

}  // namespace norvane::timer
