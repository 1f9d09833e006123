#pragma once
// The tray icon's menu kept in step with the state, and what its items do.

#include <functional>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/tray/menu.hpp"

namespace norvane::tray {

// The actions behind the items, installed by the program's setup; an unset
// action leaves its item without effect (logged).
struct TrayActions {
    std::function<runtime::Task<void>()> toggle_main_window;
    std::function<runtime::Task<void>(std::string mode)> change_clash_mode;
    std::function<runtime::Task<void>(std::string uid)> switch_profile;
    // Selects the node and records the choice; reports its own failures.
    std::function<runtime::Task<void>(std::string group, std::string node)> switch_node;
    // Asks for the system proxy on or off; the tray asks for the opposite of
    // what it shows, so a click always does what the item promises.
    std::function<runtime::Task<void>(bool on)> set_system_proxy;
    std::function<runtime::Task<void>()> toggle_tun_mode;
    std::function<runtime::Task<void>()> toggle_lightweight_mode;
    // "tray_conf_dir", "tray_core_dir", "tray_logs_dir", "tray_app_log", "tray_core_log".
    std::function<runtime::Task<void>(std::string item)> open_location;
    std::function<runtime::Task<void>()> copy_env;
    std::function<runtime::Task<void>()> close_all_connections;
    std::function<runtime::Task<void>()> restart_core;
    std::function<runtime::Task<void>()> restart_app;
    std::function<runtime::Task<void>()> quit;
    // State the menu shows that other parts own.
    std::function<bool()> tun_usable;
    std::function<bool()> lightweight;
    // Whether a system proxy this program wrote is in force; the tray shows
    // the system proxy on only then (and while the settings ask for it), so
    // a proxy the desktop refused never shows as on. Unset: not in force.
    std::function<bool()> system_proxy_in_force;
    // What the tooltip tells of the core's start: that one is under way, or
    // why the last one failed (until the next begins). Unset or nothing:
    // the tooltip has no such line.
    std::function<std::optional<TrayCoreNote>()> core_note;
};
void set_tray_actions(TrayActions actions);

// Builds the menu from the current state and puts it on the tray; a build
// that finishes after a newer one is dropped. `include_proxies` false skips
// the core's proxy groups (the start does not wait for the core).
runtime::Task<Status> update_tray_menu(bool include_proxies = true);

// The icon of the current state (TUN, system proxy or neither). Fails only
// when the image is not one the desktop can show; the old icon stays then.
runtime::Task<Status> update_tray_icon();

// The tooltip (the desktop's tray shows it as the icon's title); failures are logged.
runtime::Task<void> update_tray_tooltip();

// Menu, icon and tooltip again after what is in force of the system proxy
// changed without a settings change (a write the desktop refused or that
// failed half-way, a core stop); failures are logged.
runtime::Task<void> refresh_tray_system_proxy();

// The click gate's clock in milliseconds since 1970 (the system clock when
// unset); setting it forgets the last click.
void set_tray_click_clock(std::function<std::uint64_t()> now_ms);
// At most one click per 300 ms passes; a refused one is logged at debug level.
bool admit_tray_click();
// A click from the shell's menu: through the gate, then handle_tray_menu_event.
void on_tray_menu_event(const std::string& id);

// A click on a menu item, by id; resolved against the menu on the tray.
void handle_tray_menu_event(const std::string& id);

// A left click on the icon (the tray host's activation): through the gate,
// then handle_tray_icon_click as a task.
void on_tray_icon_event();
// What `tray_event` says a left click does: "main_window" (also when unset)
// shows the window, "system_proxy" asks for the system proxy the tray does
// not show, "tun_mode" toggles, "tray_menu" leaves it to the menu; any other
// text is logged as invalid.
runtime::Task<void> handle_tray_icon_click();

}  // namespace norvane::tray
