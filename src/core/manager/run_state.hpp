#pragma once
// The core's run state: how the core runs (read without locking), what is
// known of the service, and the user's sidecar allowance. The service client
// keeps the service facts up to date; the core manager changes the mode.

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
    RunningMode mode() const { return runstate::current_running_mode(); }
    RunStateSnapshot snapshot() const;

    // Applies `change` under the lock; returns whether anything changed.
    template <class F>
    bool update(F&& change) {
        std::lock_guard lock(mutex_);
        RunStateSnapshot before = facts_;
        change(facts_);
        return !(before.service == facts_.service && before.unavailable_reason == facts_.unavailable_reason &&
                 before.pending_action == facts_.pending_action &&
                 before.sidecar_allowed == facts_.sidecar_allowed && before.is_admin == facts_.is_admin &&
                 before.op_in_flight == facts_.op_in_flight);
    }

private:
    mutable std::mutex mutex_;
    RunStateSnapshot facts_;
};

}  // namespace norvane::manager
