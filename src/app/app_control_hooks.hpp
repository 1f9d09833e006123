#pragma once
// Hands the command layer the program's quit path, lightweight mode and
// base-configuration patch executor, which live above it.

namespace norvane::app {

void install_app_control_hooks();

}  // namespace norvane::app
