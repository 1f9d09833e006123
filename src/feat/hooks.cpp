/*
 * Keeps one process-wide set of profile hooks and offers wrappers that call them.
 * set_profile_hooks replaces the whole set and profile_hooks hands out a copy, both under one
 * mutex; the wrappers work on that copy, so this mutex is not held while a hook's task runs.
 */
#include "src/feat/hooks.hpp"

#include <mutex>

#include "libs/logging/log.hpp"

namespace norvane::feat {

namespace {

// Built on first use, so it is ready even for a call during static initialisation.
std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}

ProfileHooks& hooks_slot() {
    static ProfileHooks hooks;
    return hooks;
}

}  // namespace

void set_profile_hooks(ProfileHooks hooks) {
    std::lock_guard lock(hooks_mutex());
    hooks_slot() = std::move(hooks);
}

ProfileHooks profile_hooks() {
    std::lock_guard lock(hooks_mutex());
    return hooks_slot();
}

runtime::Task<void> refresh_tray_after_profile_change() {
    // The local copy keeps the callable alive while its task is suspended, even if the hooks are
    // replaced meanwhile.
    auto tray = profile_hooks().update_tray;
    if (!tray) co_return;
    if (auto updated = co_await tray(); !updated)
        NV_LOG_WARN(Config, "failed to update tray menu after profile change: {}", updated.error().render());
}

runtime::Task<Result<ValidationOutcome>> update_config_with_force(bool force) {
    auto hook = profile_hooks().update_config_with_force;
    if (!hook) co_return fail("the core manager is not available");
    co_return co_await hook(force);
}

runtime::Task<Result<ProfilesUpdate>> update_config_forced_with_profiles(config::IProfiles next,
                                                                         config::IProfiles previous,
                                                                         ProfilesUndo undo_files) {
    auto hook = profile_hooks().update_config_forced_with_profiles;
    if (!hook) {
        // Nothing will apply the change: the caller's files go back at once.
        if (undo_files) {
            // A failed undo is reported in place of the missing manager, since it concerns the
            // caller's own files.
            if (auto undone = co_await undo_files(); !undone) co_return fail(std::move(undone.error()));
        }
        co_return fail("the core manager is not available");
    }
    co_return co_await hook(std::move(next), std::move(previous), std::move(undo_files));
}

}  // namespace norvane::feat
