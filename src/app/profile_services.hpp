#pragma once
// The profile side of the running program: what the profile actions reach
// of the core and the network, the auto-update timer, and subscription links
// handed to the program.

#include <string>
#include <vector>

#include "libs/shell/app.hpp"

namespace norvane::app {

// Installs the hooks the profile actions, the downloads and the embedded
// server's hand-over use. Called by the setup hook once the configuration
// store is loaded.
void install_profile_services(shell::App& app);

// Starts the auto-update timer and imports a subscription link given to
// this start (`args` as the process received them).
void start_profile_background_work(std::vector<std::string> args);

}  // namespace norvane::app
