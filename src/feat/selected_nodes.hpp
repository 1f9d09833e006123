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
#include "src/enhance/chain/activation_plan.hpp"

namespace norvane::feat {

// ---- what the core has not taken yet ----

// The core's groups by name, as the plan reads them.
using chain::ProxyMap;
// The groups of `stored` out of a /proxies reply (only those the plan reads).
ProxyMap groups_for(const std::vector<config::PrfSelected>& stored, const controller::Proxies& proxies);

// True when a record names a group the core lacks, a group without members
// or a node its group does not list.
bool needs_selection_confirmation(const std::vector<config::PrfSelected>& stored, const ProxyMap& snapshot);
// The groups whose stored node is not the core's choice yet.
std::vector<std::string> pending_selected_groups(const std::vector<config::PrfSelected>& stored,
                                                 const ProxyMap& snapshot);

// ---- the runs ----

// Moved on by every change of a stored choice: a run under way stops at its
// next check, so it never overwrites the user's newer choice.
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

// Installs the restore as the body of the program's activation runs (after
// a core start the core manager starts them; a switch and a deletion start
// them through start_selected_nodes_activation).
void install_selected_nodes_restore();
// Starts a run no caller waits for; it writes a repaired list of choices back.
void start_selected_nodes_activation();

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

// The same for a node the running core has just selected: a failure to
// store it is logged as a warning and never undoes the selection.
runtime::Task<void> record_node_choice(std::string group, std::string node);

// Removes every stored choice of `group` from the current profile; the list
// goes away when nothing is left in it.
runtime::Task<Status> forget_profile_selected_node(std::string group);

}  // namespace norvane::feat
