#pragma once
// What a change of the base core configuration leads to, decided by its keys:
// a new mode reloads the running core and refreshes the tray, a new
// controller address or secret restarts the core, anything else reloads.

#include <cstdint>
#include <functional>
#include <set>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"

namespace norvane::cmd {

// The codes are shared with the effects of settings patches.
enum class PatchEffect : std::uint8_t {
    RestartCore = 0,
    ReloadConfig = 1,
    UpdateTrayMenu = 6,
    UpdateTrayIcon = 7,
};

// Ascending; a restart replaces every other effect, and "allow-lan" keeps
// only the reload. Keys it does not know are logged and reload.
std::set<PatchEffect> classify_clash_patch_effects(const values::YamlMapping& patch);

// Writes the patch into "config.yaml" and carries out its effects; the
// program installs the one it has.
using ClashPatchExecutor =
    std::function<runtime::Task<Status>(values::YamlMapping patch, std::set<PatchEffect> effects)>;

// Classifies the patch and hands it to `executor`; refused at once, without
// waiting, while another configuration update runs, and refused when there
// is no executor yet.
runtime::Task<Status> patch_clash_config(values::YamlMapping patch, const ClashPatchExecutor& executor);

}  // namespace norvane::cmd
