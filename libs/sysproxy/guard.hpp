#pragma once
// The guard monitor keeps one expected proxy setting in force: a task reads
// the Windows settings at a fixed interval and writes the expected record
// back when they differ. Its state is shared with the task; guard type and
// interval are plain fields that the owner keeps consistent under its own
// read/write lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "libs/runtime/runtime.hpp"
#include "libs/sysproxy/settings.hpp"

namespace norvane::sysproxy {

struct GuardNone {
    friend bool operator==(const GuardNone&, const GuardNone&) = default;
};
using GuardType = std::variant<GuardNone, Sysproxy, Autoproxy>;
// "None", "Sysproxy(Sysproxy { ... })", "Autoproxy(Autoproxy { ... })"
std::string debug_text(const GuardType& type);

// A duration as log lines show it: "30s", or "250ms" below whole seconds.
std::string duration_text(std::chrono::steady_clock::duration d);

enum class GuardState : std::uint8_t { Running = 0, Stopped = 1, NeedRestart = 2, Pending = 3 };
std::string_view guard_state_name(GuardState state);

// What one check found: 0 matched, 1 written back, 2 read failed, 3 write failed.
struct CheckReport {
    std::uint8_t kind = 0;
    std::string error;  // kinds 2 and 3
};

namespace guard_detail {
struct Shared;
}

// A receiver of the idle flag (true while no task is active).
class IdleReceiver {
public:
    explicit IdleReceiver(std::weak_ptr<guard_detail::Shared> shared) : shared_(std::move(shared)) {}
    const std::weak_ptr<guard_detail::Shared>& shared() const { return shared_; }

private:
    std::weak_ptr<guard_detail::Shared> shared_;
};

// True when the flag is or becomes true within `limit`; false when the limit
// passes first or the monitor is gone.
runtime::Task<bool> wait_for_guard_idle(IdleReceiver receiver, std::chrono::steady_clock::duration limit);

class GuardMonitor {
public:
    // Guard type None, interval 30 s, Stopped, idle.
    GuardMonitor();
    ~GuardMonitor();
    GuardMonitor(const GuardMonitor&) = delete;
    GuardMonitor& operator=(const GuardMonitor&) = delete;

    void set_guard_type(GuardType type);
    // Must not be zero.
    void set_guard_interval(std::chrono::steady_clock::duration interval);
    // Spawns the task on the global runtime; false when refused.
    bool start_guard_monitor();
    // Does not wait for the task to end.
    void stop_guard_monitor_task();
    IdleReceiver subscribe_idle() const;

    GuardState state() const;
    const GuardType& guard_type() const { return guard_type_; }
    std::chrono::steady_clock::duration interval() const { return interval_; }
    // Receives the report of every check; none is sent without it.
    void attach_reports(std::function<void(const CheckReport&)> sink);

private:
    GuardType guard_type_;
    std::chrono::steady_clock::duration interval_;
    std::shared_ptr<guard_detail::Shared> shared_;
};

}  // namespace norvane::sysproxy
