#pragma once
// Global hotkeys: each entry of the settings' `hotkeys` list ("function,
// shortcut") is registered with the desktop shell; a press starts the
// function's action as a task of its own.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/hotkey/shortcut.hpp"

namespace norvane::hotkey {

// The actions behind the functions, installed by the program's setup.
struct HotkeyActions {
    std::function<runtime::Task<void>()> toggle_main_window;
    // "rule", "global" or "direct".
    std::function<runtime::Task<void>(std::string mode)> change_clash_mode;
    // The new state, or nothing when the switch failed.
    std::function<runtime::Task<std::optional<bool>>()> toggle_system_proxy;
    // The TUN flag in force afterwards.
    std::function<runtime::Task<bool>()> toggle_tun_mode;
    std::function<runtime::Task<void>()> enter_lightweight_mode;
    // Regenerates and applies the running configuration: nothing when it was
    // accepted, the outcome's text when the check refused or skipped it.
    std::function<runtime::Task<Result<std::optional<std::string>>>()> reactivate_profiles;
    std::function<runtime::Task<void>()> quit;
    // Whether the main window is visible and has the focus.
    std::function<bool()> main_window_active;
};
void set_hotkey_actions(HotkeyActions actions);

// Starts the function's action as a task and returns at once.
void execute_hotkey_function(HotkeyFunction function);

// Registers one shortcut for a function (re-registering it when it is ours already).
runtime::Task<Status> register_hotkey(std::string shortcut, std::string function);
Status unregister_hotkey(std::string shortcut);
Status unregister_all_hotkeys();

// The list last applied (by the start or by a settings change).
std::vector<std::string> current_hotkeys();
void set_current_hotkeys(std::vector<std::string> list);

// Registers every entry of the settings' list; failures are logged per entry.
// Returns the list it went through (nothing when the settings have none).
runtime::Task<std::optional<std::vector<std::string>>> init_global_hotkeys(bool skip);

// With hotkeys limited to the focused window: register on focus, remove on blur.
runtime::Task<void> refresh_hotkeys_on_focus(bool focused);
// Queues one focus change of the main window; the queue runs the refreshes one
// after another in the order of the changes, so a quick focus in and out
// cannot leave keys grabbed. Returns at once.
void queue_hotkeys_focus_change(bool focused);
// Whether queued focus changes are still being applied.
bool hotkeys_focus_changes_pending();

}  // namespace norvane::hotkey
