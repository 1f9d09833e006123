#pragma once
// The main window's operations for the tray, the hotkeys and lightweight
// mode: show (creating it when absent), bring to the front, hide through a
// close request, destroy, and the dashboard toggle. Showing and toggling
// share a rate limit, so a held or repeated key does not flicker the window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "libs/runtime/runtime.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/window.hpp"

namespace norvane::app {

enum class MainWindowState : std::uint8_t { NotExist, VisibleFocused, VisibleUnfocused, Minimized, Hidden };
enum class WindowOperationResult : std::uint8_t { Shown, Hidden, Created, Destroyed, NoAction, Failed };
std::string_view window_operation_result_name(WindowOperationResult result);

// At most one show or toggle per 625 ms of the wall clock.
bool window_operation_allowed();
// The clock the limit reads, in milliseconds since the epoch (tests move it).
void set_window_clock(std::function<std::int64_t()> clock);

MainWindowState main_window_state(shell::App& app);

// Builds the hidden main window from the latest settings when
// `should_create`; true when a window was built.
runtime::Task<bool> create_main_window(bool should_create);
// A window smaller than 520 physical pixels on a side gets 940 x 700 and is centred.
void ensure_main_window_size(shell::Window& window);

// Each runs its window work on the main thread.
runtime::Task<WindowOperationResult> show_main_window();
// The same without the rate limit, for leaving lightweight mode.
runtime::Task<WindowOperationResult> bring_back_main_window();
runtime::Task<WindowOperationResult> hide_main_window();
runtime::Task<WindowOperationResult> destroy_main_window();
// Leaves lightweight mode when it is on; otherwise hides a visible window,
// brings a hidden or minimized one back, or creates it.
runtime::Task<WindowOperationResult> toggle_main_window_result();

}  // namespace norvane::app
