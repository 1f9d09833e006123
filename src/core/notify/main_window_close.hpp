#pragma once
// Closing the main window keeps the program in the tray: the close is
// prevented and the window hidden, unless the program is exiting.

#include "libs/shell/run_event.hpp"

namespace norvane::notify {

// For the close-requested event of the window labelled "main".
void on_main_window_close_requested(shell::RunEvent& event);

}  // namespace norvane::notify
