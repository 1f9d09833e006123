#pragma once
// The core's run state: how the core runs (read without locking), what is
// known of the service, and the user's sidecar allowance. The service client
// keeps the service facts up to date; the core manager changes the mode.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/core/notify/run_state_view.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::manager {

using RunStateSnapshot = notify::RunStateFacts;
using runstate::RunningMode;

class RunState {
public:
    using Edit = std::function<bool(const std::function<void(RunStateSnapshot&)>&)>;

    RunningMode mode() const { return runstate::current_running_mode(); }
    RunStateSnapshot snapshot() const;

    // Keeps the facts in the program's one run-state record instead of here,
    // so the manager and the service operations never disagree.
    void attach(std::function<RunStateSnapshot()> read, Edit edit) {
        std::lock_guard lock(mutex_);
        read_ = std::move(read);
        edit_ = std::move(edit);
    }

    // Applies `change` under the lock; returns whether anything changed.
    template <class F>
    bool update(F&& change) {
        if (auto edit = attached_edit()) return edit(std::function<void(RunStateSnapshot&)>(change));
        std::lock_guard lock(mutex_);
        RunStateSnapshot before = facts_;
        change(facts_);
        return !(before.service == facts_.service && before.unavailable_reason == facts_.unavailable_reason &&
                 before.pending_action == facts_.pending_action &&
                 before.sidecar_allowed == facts_.sidecar_allowed && before.is_admin == facts_.is_admin &&
                 before.op_in_flight == facts_.op_in_flight);
    }

private:
    Edit attached_edit() const {
        std::lock_guard lock(mutex_);
        return edit_;
    }

    mutable std::mutex mutex_;
    RunStateSnapshot facts_;
    std::function<RunStateSnapshot()> read_;
    Edit edit_;
};

}  // namespace norvane::manager
