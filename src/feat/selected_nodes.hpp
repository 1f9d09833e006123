#pragma once
// The node the user chose in each proxy group, kept in the current profile
// and put back into the running core after a profile switch or a core start.
//
// A restore is a run with a generation number; every new run and every
// change of a stored choice moves `selected_nodes_generation` on, and a run
// whose generation is no longer the counter's stops at its next check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/controller/model/proxy.hpp"
#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::feat {

// ---- the plan: pure decisions over the stored list and the core's view ----

struct SelectedNodesPlan {
    std::vector<config::PrfSelected> selected;                     // the stored list after repair
    std::vector<std::pair<std::string, std::string>> activations;  // (group, node), in stored order
    std::uint64_t repaired_count = 0;
    friend bool operator==(const SelectedNodesPlan&, const SelectedNodesPlan&) = default;
};
std::string plan_debug_text(const SelectedNodesPlan& plan);

// `earlier` present: a confirmation plan, which may drop or rewrite records
// the core still lacks; absent: an immediate plan, which only waits for them.
SelectedNodesPlan plan_selected_nodes_activation(const std::vector<config::PrfSelected>& stored,
                                                 const controller::Proxies* earlier,
                                                 const controller::Proxies& current);
// True when a record names a group the core lacks, a group without members
// or a node its group does not list.
bool needs_selection_confirmation(const std::vector<config::PrfSelected>& stored,
                                  const controller::Proxies& snapshot);
// The groups whose stored node is not the core's choice yet.
std::vector<std::string> pending_selected_groups(const std::vector<config::PrfSelected>& stored,
                                                 const controller::Proxies& snapshot);

// ---- the runs ----

std::atomic<std::uint64_t>& selected_nodes_generation();

// The waits of a run; tests shorten them.
struct RestoreTimings {
    std::chrono::milliseconds proxies_limit{10'000};
    std::chrono::milliseconds proxies_pause{500};
    unsigned proxies_attempts = 22;
    std::chrono::milliseconds select_limit{10'000};
    std::chrono::milliseconds confirm_pause{1'000};
    std::chrono::milliseconds late_retry_window{30'000};
    std::chrono::milliseconds late_retry_pause{1'000};
};
void set_restore_timings(RestoreTimings timings);

// Starts a run no caller waits for (after a profile switch or deletion); it
// writes a repaired list of choices back to the profile.
void start_selected_nodes_activation();
// For the core manager after a start or reconfiguration: starts a run and
// waits at most 3 seconds for its first selections; the run then keeps
// trying for the nodes of slowly loading groups.
runtime::Task<void> await_selected_nodes_restore();
// Waits until the most recently started run has ended (tests, shutdown).
runtime::Task<void> wait_for_selected_nodes_idle();

// ---- stored choices ----

// Runs `change` on a copy of the profiles document (true: it changed
// something) and commits the copy; a change is then written to
// "profiles.yaml", moves the generation on when `bump_generation`, and
// refreshes the page's profile list.
runtime::Task<Status> modify_profiles_selection(bool bump_generation,
                                                std::function<Result<bool>(config::IProfiles&)> change);

// Stores the user's choice of `node` in `group` of the current profile:
// every record of that group takes the node, or one record is appended.
runtime::Task<Status> record_profile_selected_node(std::string group, std::string node);

}  // namespace norvane::feat
