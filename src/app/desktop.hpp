#pragma once
// The program's desktop presence beyond the windows: the notification and
// global-shortcut services of the shell in use, and the actions the hotkeys
// and the quit flow reach.

#include <functional>
#include <string>
#include <vector>

#include "libs/runtime/runtime.hpp"
#include "libs/shell/app.hpp"
#include "src/core/hotkey/hotkeys.hpp"
#include "src/core/notify/run_state_view.hpp"
#include "src/core/tray/tray.hpp"

namespace norvane::app {

// Installs the shell's desktop services on the application; run() sets the
// desktop's own before the shell is built, tests set none or their stand-ins.
void set_desktop_services_installer(std::function<void(shell::App&)> install);
void install_desktop_services(shell::App& app);

// Shows and focuses the main window when it is hidden, hides it when it shows.
runtime::Task<void> toggle_main_window();
// Whether the main window is visible and focused (false when there is none);
// the shell keeps these states, so any thread may ask.
bool main_window_active();
// Whether the main window is minimized, hidden or not there.
bool main_window_away();

// Whether TUN can work now: with administrator rights, or with a ready
// service that no operation is changing.
bool tun_usable(const notify::RunStateFacts& facts);

// The one table of actions behind the tray's items and the hotkeys' functions.
struct DesktopActions {
    hotkey::HotkeyActions hotkeys;
    tray::TrayActions tray;
};
// The program's own table, built once at start.
DesktopActions build_desktop_actions();
// "hotkeys.quit", "tray.switch_node", ... for every slot left empty.
std::vector<std::string> empty_action_slots(const DesktopActions& table);
// Installs the table for the tray and the hotkeys; refuses one with an empty slot.
Status install_action_table(DesktopActions table);
// The program's table, the quit flow's hooks and the restart; fails when the table has a hole.
Status install_desktop_actions();

}  // namespace norvane::app
