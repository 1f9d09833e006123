#pragma once
// Lightweight mode: the main window and its page are destroyed while the
// core, the tray, the hotkeys and the background work go on; leaving it
// brings the window back. The automatic mode enters it some minutes after
// the user closed the main window, unless the window gets the focus again.

#include <chrono>

#include "libs/runtime/runtime.hpp"

namespace norvane::app {

// True when the mode was switched on (false when it was not off).
runtime::Task<bool> enter_lightweight_mode();
// True when the mode was switched off and the window is back.
runtime::Task<bool> exit_lightweight_mode();

void enable_auto_lightweight_mode();
void disable_auto_lightweight_mode();
bool auto_lightweight_enabled();

// The main window's close request and focus, as the run events report them.
void on_lightweight_close_requested();
void on_lightweight_focus();
void cancel_lightweight_timer();
bool lightweight_timer_running();

// How long one minute of `auto_light_weight_minutes` lasts (tests shorten it).
void set_lightweight_minute(std::chrono::steady_clock::duration minute);

}  // namespace norvane::app
