/*
 * Turns a patch of the base configuration into a set of effects and passes both to an executor
 * while holding the configuration update lock. The lock and the executor are checked before
 * classification, so a refused patch logs no warnings about its keys.
 */
#include "src/cmd/clash_patch_effects.hpp"

#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/enhance/chain/bundle_files.hpp"

namespace norvane::cmd {

std::set<PatchEffect> classify_clash_patch_effects(const values::YamlMapping& patch) {
    std::set<PatchEffect> effects;
    bool allow_lan = false;
    for (const auto& [raw_key, value] : patch) {
        // The tag is taken off first, so a tagged key still matches by its text. A key that is no
        // string leaves `text` null and falls through to the last branch.
        const values::YamlValue& key = raw_key.untagged();
        const std::string* text = key.is_string() ? &key.as_string() : nullptr;
        if (text && *text == "mode") {
            effects.insert(
                {PatchEffect::ReloadConfig, PatchEffect::UpdateTrayMenu, PatchEffect::UpdateTrayIcon});
        } else if (text && (*text == "secret" || *text == "external-controller")) {
            effects.insert(PatchEffect::RestartCore);
        } else if (text && *text == "allow-lan") {
            allow_lan = true;
            effects.insert(PatchEffect::ReloadConfig);
        } else {
            NV_LOG_WARN(Config, "Unregistered Clash configuration key {}; reloading configuration",
                        chain::debug_key_text(key));
            effects.insert(PatchEffect::ReloadConfig);
        }
    }
    // The order of these checks is the precedence. "mode" with "allow-lan" gathers three effects
    // but returns the reload alone; add "secret" and only the restart is left.
    if (effects.contains(PatchEffect::RestartCore)) return {PatchEffect::RestartCore};
    if (allow_lan) return {PatchEffect::ReloadConfig};
    // An empty patch never enters the loop and would otherwise return no effect.
    if (patch.empty()) effects.insert(PatchEffect::ReloadConfig);
    return effects;
}

runtime::Task<Status> patch_clash_config(values::YamlMapping patch, const ClashPatchExecutor& executor) {
    // Tried, never awaited: a second patch while one runs is refused at once.
    auto guard = config::try_lock_config_update();
    if (!guard) co_return fail(std::string(config::kConfigUpdateBusy));
    if (!executor) co_return fail("the configuration patch executor is not available");
    // Has to come before the next line, which moves the patch away.
    auto effects = classify_clash_patch_effects(patch);
    Status patched = co_await executor(std::move(patch), std::move(effects));
    guard.reset();
    co_return patched;
}

}  // namespace norvane::cmd
