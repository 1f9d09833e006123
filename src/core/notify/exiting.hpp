#pragma once
// The exiting flag: set while the program quits or restarts (and back once a
// quit or restart is abandoned). While it is set no events reach the
// front-end, the tray stays as it is and closing the main window really
// closes it.

namespace norvane::notify {

bool is_exiting();
void set_exiting(bool exiting);

}  // namespace norvane::notify
