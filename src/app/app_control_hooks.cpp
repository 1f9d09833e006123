/*
 * Fills the command layer's hook table with functions of this layer. A base configuration patch
 * arrives with the command layer's effects, becomes a ConfigPatch with this layer's effects, and
 * is awaited through patch_pallow_settings, whose status goes back to the command.
 */
#include "src/app/app_control_hooks.hpp"

#include "src/cmd/app_control.hpp"
#include "src/app/lightweight_mode.hpp"
#include "src/app/quit.hpp"
#include "src/app/settings_patch.hpp"

namespace norvane::app {

namespace {

// The classification and the executor share their effect codes.
ConfigEffect config_effect(cmd::PatchEffect effect) {
    switch (effect) {
        case cmd::PatchEffect::RestartCore:
            return ConfigEffect::RestartCore;
        case cmd::PatchEffect::ReloadConfig:
            return ConfigEffect::ReloadCore;
        case cmd::PatchEffect::UpdateTrayMenu:
            return ConfigEffect::TrayMenu;
        case cmd::PatchEffect::UpdateTrayIcon:
            return ConfigEffect::TrayIcon;
    }
    // Reached only by a value outside the cases above.
    return ConfigEffect::ReloadCore;
}

}  // namespace

void install_app_control_hooks() {
    cmd::AppControlHooks hooks;
    hooks.quit_app = [] { return quit_app(); };
    hooks.enter_lightweight_mode = [] { return enter_lightweight_mode(); };
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // the patch and the effects across the await.
    hooks.patch_base_config = [](values::YamlMapping patch,
                                 std::set<cmd::PatchEffect> effects) -> runtime::Task<Status> {
        ConfigPatch request;
        request.kind = ConfigPatch::Kind::BaseConfig;
        request.base_config = std::move(patch);
        for (auto effect : effects) request.effects.insert(config_effect(effect));
        co_return co_await patch_pallow_settings(std::move(request));
    };
    cmd::set_app_control_hooks(std::move(hooks));
}

}  // namespace norvane::app
