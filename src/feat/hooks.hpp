#pragma once
// What the profile actions need from the core side of the program: one
// configuration update, the core's proxies and a node selection, and the
// tray refresh. The program installs them at start; tests install fakes.
// An action that needs an absent hook fails with a clear message.

#include <functional>
#include <optional>
#include <string>

#include "libs/controller/model/proxy.hpp"
#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/utils/results/result_encodings.hpp"

namespace norvane::feat {

using ipc::ValidationOutcome;

// The end of a profiles update that changes the running configuration:
// committed, or `outcome` says why nothing changed.
using ProfilesUndo = std::function<runtime::Task<Status>()>;

struct ProfilesUpdate {
    bool committed = false;
    std::optional<ValidationOutcome> outcome;
};

struct ProfileHooks {
    // Generates the runtime configuration from the latest documents (the
    // profiles document's pending edit included), has the core check it and
    // applies it. Without force a call inside the debounce interval is skipped.
    std::function<runtime::Task<Result<ValidationOutcome>>(bool force)> update_config_with_force;
    // Applies the configuration of `next`, then saves and commits `next` as
    // the profiles document; on a failure the configuration of `previous`
    // runs again. Committed: the update flag stays taken for the caller, who
    // gives it back with end_profiles_update.
    // `undo_files` puts back the files the caller replaced for `next`; it runs
    // on every path that does not commit, before any rollback.
    std::function<runtime::Task<Result<ProfilesUpdate>>(config::IProfiles next, config::IProfiles previous,
                                                        ProfilesUndo undo_files)>
        update_config_forced_with_profiles;
    std::function<void()> end_profiles_update;
    // GET "/proxies" of the running core.
    std::function<runtime::Task<Result<controller::Proxies>>()> request_proxies;
    // Makes `node` the choice of `group` in the running core.
    std::function<runtime::Task<Status>(std::string group, std::string node)> request_select_node;
    // Rebuilds the tray's tooltip and menu from the current state.
    std::function<runtime::Task<Status>()> update_tray;
};

void set_profile_hooks(ProfileHooks hooks);
ProfileHooks profile_hooks();

// The tray's tooltip and menu after a change of what it shows (an import, a
// refresh); a failure is logged.
runtime::Task<void> refresh_tray_after_profile_change();

// The configuration update through the installed hook.
runtime::Task<Result<ValidationOutcome>> update_config_with_force(bool force);
// The profiles update through the installed hooks.
runtime::Task<Result<ProfilesUpdate>> update_config_forced_with_profiles(config::IProfiles next,
                                                                         config::IProfiles previous,
                                                                         ProfilesUndo undo_files = {});

}  // namespace norvane::feat
