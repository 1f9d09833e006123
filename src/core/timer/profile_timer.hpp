#pragma once
// The profile auto-update timer: every profile whose option carries an
// update interval (and does not forbid automatic updates) is refreshed that
// many minutes after its last update, and again after each interval. Updates
// of one profile never overlap; a profile's update that ends in any way
// re-arms it, so its updates never stop for good.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::timer {

// Set once the configuration is loaded at start; timed updates wait for it
// at most 5 seconds.
void mark_resolve_done();
bool resolve_done();

struct TimerTaskSpec {
    std::uint64_t interval_minutes = 0;
    std::uint64_t first_delay = 0;  // seconds from the build
    friend bool operator==(const TimerTaskSpec&, const TimerTaskSpec&) = default;
};
using TimerSchedule = std::map<std::string, TimerTaskSpec>;

// The desired schedule of the items at `now` (Unix seconds).
TimerSchedule build_timer_schedule(const std::vector<config::PrfItem>& items, std::int64_t now);

class ProfileAutoUpdateTimer {
public:
    // Runs one timed update of a profile.
    using Runner = std::function<runtime::Task<Status>(std::string uid)>;
    struct Options {
        Runner runner;
        // The length of one second of the schedule; tests shorten it.
        std::chrono::steady_clock::duration second = std::chrono::seconds(1);
        // How long a timed update waits for the end of start-up.
        std::chrono::steady_clock::duration resolve_wait = std::chrono::seconds(5);
    };
    explicit ProfileAutoUpdateTimer(Options options);
    ~ProfileAutoUpdateTimer();

    // Starts the timer once: builds the schedule and runs overdue profiles now.
    runtime::Task<void> init();
    // Brings the schedule in line with the committed profiles document.
    runtime::Task<void> refresh();
    // The registered interval (minutes) of a profile.
    std::optional<std::uint64_t> registered_interval(const std::string& uid) const;
    // Updates started so far (for tests and logs).
    std::uint64_t started_updates() const;

private:
    struct Entry;
    struct State;
    std::shared_ptr<State> state_;
};

// The program's timer. Its timed updates run the refresh that the program
// installs with `set_profile_update_runner` (the profile refresh lives above
// this layer); before that they fail.
ProfileAutoUpdateTimer& profile_timer();
void set_profile_update_runner(ProfileAutoUpdateTimer::Runner runner);
runtime::Task<void> init_profile_timer();
runtime::Task<void> refresh_profile_timer();

// The next timed update of a profile: its last update plus its registered
// interval (Unix seconds, saturating); nothing when it has none.
runtime::Task<std::optional<std::int64_t>> get_next_update_time(const ProfileAutoUpdateTimer& timer,
                                                                std::string uid);

}  // namespace norvane::timer
