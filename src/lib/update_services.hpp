#pragma once
// The updater and the core upgrader as the program runs them: installed with
// this build's settings and the program's services, and the start-up steps
// (the offer of a cached update, then the background update task).

#include <functional>
#include <string>

namespace norvane::lib {

// Installs the process-wide updater and core upgrader.
void install_update_services();

// Asks the user whether to install a downloaded update now; unset until the
// desktop side provides the question, in which case nothing is installed at
// start-up and the cached package waits.
void set_startup_update_question(std::function<bool(const std::string& version)> ask);

// Offers a cached update, and unless its installation was started, runs the
// background update task. Spawned once at start-up.
void spawn_update_services();

}  // namespace norvane::lib
