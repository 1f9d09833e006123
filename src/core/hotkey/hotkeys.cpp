/*
 * Binds the settings' hotkeys to the desktop shell and carries a press through to an installed
 * action. init_global_hotkeys splits each entry and awaits register_hotkey, whose handler filters
 * key repeat and spawns a task that checks the global switch or the window focus. That task goes
 * through execute_hotkey_function, which spawns run_function to await the action and send the
 * notification. Actions come from set_hotkey_actions and are looked up at press time, so they can
 * be replaced without registering again. Focus changes pass through a queue emptied by one task,
 * because registering and removing keys must not overlap.
 */
#include "src/core/hotkey/hotkeys.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "libs/logging/log.hpp"
#include "libs/runtime/installed.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/desktop_notification.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/refresh.hpp"

namespace norvane::hotkey {

namespace {

runtime::Installed<HotkeyActions> g_actions;
// Guards g_current. The list is copied in and out under the lock, so no caller holds a reference
// into it.
std::mutex g_current_mutex;
std::vector<std::string> g_current;

// Returned by value: a coroutine keeps its own callables across its suspensions, even when
// set_hotkey_actions installs others meanwhile.
HotkeyActions actions() {
    return g_actions.get();
}

// Null while no app is set; the register and unregister functions turn that into a failure instead
// of using the pointer.
std::shared_ptr<shell::GlobalShortcuts> shortcuts() {
    auto app = handle::app_handle_if_set();
    return app ? app->global_shortcuts() : nullptr;
}

// Carried by the shell's handler of one registered shortcut.
struct HotkeyBinding {
    HotkeyFunction function;
    // Quit bound to a Q key acts only on the focused main window, whatever
    // the global-hotkey switch says: the usual quit shortcut of a window.
    bool quit_on_q = false;
    // Set by a press, cleared by the release: key repeat starts nothing.
    std::atomic<bool> pressed{false};
    // The shortcut as the desktop knows it, for the log.
    std::string accelerator;
};

// An unset switch counts as on. Only an explicit false brings in the focus check, and then a
// missing main_window_active callback counts as not focused.
runtime::Task<void> check_and_execute_hotkey(HotkeyFunction function) {
    const config::Config* store = co_await config::global_config();
    bool global = store->pallow_draft().committed()->enable_global_hotkey.value_or(true);
    if (!global) {
        HotkeyActions a = actions();
        if (!a.main_window_active || !a.main_window_active()) co_return;
    }
    execute_hotkey_function(function);
}

// Never reads the global switch, which is what sets it apart from check_and_execute_hotkey.
runtime::Task<void> quit_if_main_window_focused() {
    HotkeyActions a = actions();
    if (!a.main_window_active || !a.main_window_active()) co_return;
    NV_LOG_DEBUG(Hotkey, "Executing quit function");
    execute_hotkey_function(HotkeyFunction::Quit);
}

void notify_event(notify::NotificationEvent event) {
    notify::send_desktop_notification(event);
}

runtime::Task<void> run_function(HotkeyFunction function) {
    using Kind = notify::NotificationEvent::Kind;
    HotkeyActions a = actions();
    // Takes the mode twice: "rule" goes to the action, "Rule" into the notification. The lambda
    // and the `a` it refers to live in run_function's frame, so its task has to be awaited there
    // and not spawned.
    auto mode = [&](const char* word, const char* shown) -> runtime::Task<void> {
        if (a.change_clash_mode) co_await a.change_clash_mode(word);
        notify_event({Kind::ClashModeChanged, shown});
    };
    switch (function) {
        case HotkeyFunction::OpenOrCloseDashboard:
            if (!a.toggle_main_window) co_return;
            co_await a.toggle_main_window();
            notify_event({Kind::DashboardToggled});
            co_return;
        case HotkeyFunction::ClashModeRule:
            co_return co_await mode("rule", "Rule");
        case HotkeyFunction::ClashModeGlobal:
            co_return co_await mode("global", "Global");
        case HotkeyFunction::ClashModeDirect:
            co_return co_await mode("direct", "Direct");
        case HotkeyFunction::ToggleSystemProxy: {
            if (!a.toggle_system_proxy) co_return;
            auto state = co_await a.toggle_system_proxy();
            // An empty state means the switch failed, and then nothing is shown. Otherwise the
            // flag tells on from off.
            if (state) notify_event({Kind::SystemProxyToggled, {}, *state});
            co_return;
        }
        case HotkeyFunction::ToggleTunMode: {
            if (!a.toggle_tun_mode) co_return;
            bool on = co_await a.toggle_tun_mode();
            notify_event({Kind::TunModeToggled, {}, on});
            co_return;
        }
        case HotkeyFunction::EntryLightweightMode:
            // Nothing to confirm while lightweight mode is not part of this program.
            if (!a.enter_lightweight_mode) co_return;
            co_await a.enter_lightweight_mode();
            notify_event({Kind::LightweightModeEntered});
            co_return;
        case HotkeyFunction::ReactivateProfiles: {
            if (!a.reactivate_profiles) co_return;
            // Three results: a failure is logged as an error, a text means the check refused or
            // skipped the configuration, and an empty optional means it was accepted. Only the
            // last refreshes the frontend and shows the desktop notification; the other two send
            // an error notice.
            auto outcome = co_await a.reactivate_profiles();
            if (!outcome) {
                NV_LOG_ERROR(Hotkey, "Failed to reactivate subscriptions via hotkey: {}",
                             outcome.error().render());
                notify::send_notice(notify::NoticeStatus::ReactivateProfilesError, outcome.error().render());
            } else if (*outcome) {
                NV_LOG_WARN(Hotkey, "Hotkey profile reactivation failed validation: {}", **outcome);
                notify::send_notice(notify::NoticeStatus::ReactivateProfilesError, **outcome);
            } else {
                notify::announce_frontend_refresh(notify::RefreshKind::Clash);
                notify_event({Kind::ProfilesReactivated});
            }
            co_return;
        }
        case HotkeyFunction::Quit:
            // Sent before the quit action is awaited, since that action may end the program.
            notify_event({Kind::AppQuit});
            if (a.quit) co_await a.quit();
            co_return;
    }
}

}  // namespace

std::vector<std::string> current_hotkeys() {
    std::lock_guard lock(g_current_mutex);
    return g_current;
}

void set_current_hotkeys(std::vector<std::string> list) {
    std::lock_guard lock(g_current_mutex);
    g_current = std::move(list);
}

void set_hotkey_actions(HotkeyActions a) {
    g_actions.set(std::move(a));
}

void execute_hotkey_function(HotkeyFunction function) {
    runtime::spawn(run_function(function), "hotkey function");
}

runtime::Task<Status> register_hotkey(std::string shortcut_text, std::string function_text) {
    // Parsed before the shell is touched, so an unknown function name leaves an existing
    // registration of the same shortcut as it was.
    auto function = parse_hotkey_function(function_text);
    if (!function) co_return fail(std::move(function.error()));
    NV_LOG_DEBUG(Hotkey, "Attempting to register hotkey: {} for function: {}", shortcut_text,
                 function_name(*function));
    auto shell = shortcuts();
    if (!shell) co_return fail("global hotkeys are not available");
    auto shortcut = parse_shortcut(shortcut_text);
    if (!shortcut) co_return fail(std::move(shortcut.error()));
    // The shell is asked by accelerator, not by the settings' text: "Ctrl+Shift+D" and "shift +
    // control + d" both become "<Shift><Control>d" and so count as one shortcut.
    std::string accel = accelerator(*shortcut);
    if (shell->is_registered(accel)) {
        NV_LOG_DEBUG(Hotkey, "Hotkey {} was already registered, unregistering first", shortcut_text);
        if (auto removed = shell->unregister_shortcut(accel); !removed) co_return removed;
    }
    // Shared between the handler and its copies, which must all see one pressed flag; the atomic
    // also makes the binding itself uncopyable.
    auto binding = std::make_shared<HotkeyBinding>();
    binding->function = *function;
    // Modifiers play no part here: Ctrl+Q and Alt+Q both count. parse_shortcut already turns a
    // letter key into lower case.
    binding->quit_on_q = *function == HotkeyFunction::Quit && (shortcut->key == "q" || shortcut->key == "Q");
    binding->accelerator = accel;
    Status registered = shell->register_shortcut(accel, [binding](shell::ShortcutState state) {
        if (state == shell::ShortcutState::Released) {
            binding->pressed.store(false);
            return;
        }
        // exchange returns the earlier value: the first press gets false and goes on, a repeat
        // gets true and stops here until a release stores false.
        if (binding->pressed.exchange(true)) {
            NV_LOG_DEBUG(Hotkey, "Ignoring repeated hotkey press: {}", binding->accelerator);
            return;
        }
        NV_LOG_DEBUG(Hotkey, "Hotkey pressed: {}", binding->accelerator);
        if (binding->quit_on_q) {
            runtime::spawn(quit_if_main_window_focused(), "hotkey press");
            return;
        }
        runtime::spawn(check_and_execute_hotkey(binding->function), "hotkey press");
    });
    if (!registered) co_return registered;
    NV_LOG_DEBUG(Hotkey, "Successfully registered hotkey {} for {}", shortcut_text, function_text);
    co_return Status{};
}

Status unregister_hotkey(std::string shortcut_text) {
    auto shortcut = parse_shortcut(shortcut_text);
    if (!shortcut) return fail(std::move(shortcut.error()));
    auto shell = shortcuts();
    if (!shell) return fail("global hotkeys are not available");
    return shell->unregister_shortcut(accelerator(*shortcut));
}

Status unregister_all_hotkeys() {
    auto shell = shortcuts();
    if (!shell) return fail("global hotkeys are not available");
    return shell->unregister_all();
}

// Returns nothing both when skipped and when no list is set, and in these cases the current list
// stays unchanged.
runtime::Task<std::optional<std::vector<std::string>>> init_global_hotkeys(bool skip) {
    if (skip) {
        NV_LOG_DEBUG(Hotkey, "skip register all hotkeys");
        co_return std::nullopt;
    }
    const config::Config* store = co_await config::global_config();
    auto settings = store->pallow_draft().latest();
    NV_LOG_DEBUG(Hotkey, "Initializing global hotkeys: {}", settings->enable_global_hotkey.value_or(true));
    if (!settings->hotkeys) {
        NV_LOG_DEBUG(Hotkey, "No hotkeys configured");
        co_return std::nullopt;
    }
    std::vector<std::string> list = *settings->hotkeys;
    NV_LOG_DEBUG(Hotkey, "Has {} hotkeys need to register", list.size());
    for (const std::string& entry : list) {
        // An entry such as "quit,Ctrl+Shift+X" splits at its first comma into "quit" and
        // "Ctrl+Shift+X". One without a comma is logged and passed over.
        auto comma = entry.find(',');
        if (comma == std::string::npos) {
            NV_LOG_ERROR(Hotkey, "Invalid hotkey configuration: `None`:`{}`", entry);
            continue;
        }
        std::string function = entry.substr(0, comma);
        std::string rest = entry.substr(comma + 1);
        // A second comma ends the shortcut, and without one find gives npos and the whole rest is
        // taken. The comma key therefore has to be written by name, as in "quit,Ctrl+Comma".
        std::string shortcut = rest.substr(0, rest.find(','));
        NV_LOG_DEBUG(Hotkey, "Registering hotkey: {} -> {}", shortcut, function);
        // Awaited one by one in list order: if two entries name the same keys, the later one
        // replaces the earlier.
        if (auto done = co_await register_hotkey(shortcut, function); !done) {
            NV_LOG_ERROR(Hotkey, "Failed to register hotkey {} -> {}: {}", shortcut, function,
                         done.error().render());
        } else {
            NV_LOG_DEBUG(Hotkey, "Successfully registered hotkey {} -> {}", shortcut, function);
        }
    }
    // Stores the whole list, including entries that failed to register.
    set_current_hotkeys(list);
    co_return list;
}

runtime::Task<void> refresh_hotkeys_on_focus(bool focused) {
    const config::Config* store = co_await config::global_config();
    // Comparing the optional with false leaves here for true and also for unset; only an explicit
    // false ties the keys to the focus.
    if (store->pallow_draft().committed()->enable_global_hotkey != false) co_return;
    if (focused) {
        (void)co_await init_global_hotkeys(false);
    } else {
        (void)unregister_all_hotkeys();
    }
}

namespace {

// Focus changes in the order the window reported them; one drain task at a time.
std::mutex g_focus_mutex;
std::deque<bool> g_focus_queue;
// True from the first queued change until the drain task finds the queue empty; guarded by
// g_focus_mutex like the queue.
bool g_focus_draining = false;

runtime::Task<void> drain_focus_changes() {
    for (;;) {
        bool focused = false;
        {
            std::lock_guard lock(g_focus_mutex);
            if (g_focus_queue.empty()) {
                // Cleared under the same lock as the empty check. Otherwise a change queued in
                // between would see a running drain, start none and stay in the queue.
                g_focus_draining = false;
                co_return;
            }
            focused = g_focus_queue.front();
            g_focus_queue.pop_front();
        }
        // Awaited after the lock is released, so new changes can be queued during a refresh, and
        // the next one starts only when this one is done.
        co_await refresh_hotkeys_on_focus(focused);
    }
}

}  // namespace

void queue_hotkeys_focus_change(bool focused) {
    {
        std::lock_guard lock(g_focus_mutex);
        g_focus_queue.push_back(focused);
        // The running drain task will reach the new entry, so a second one, which could overtake
        // it, is not started.
        if (g_focus_draining) return;
        g_focus_draining = true;
    }
    runtime::spawn(drain_focus_changes(), "refresh hotkeys on focus");
}

bool hotkeys_focus_changes_pending() {
    std::lock_guard lock(g_focus_mutex);
    // Also true while the last change, already taken off the queue, is still being applied.
    return g_focus_draining;
}

}  // namespace norvane::hotkey
