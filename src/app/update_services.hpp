#pragma once
// The updater and the core upgrader as the program runs them: installed with
// this build's settings and the program's services, and the start-up steps
// (the offer of a cached update, then the background update task).

#include <functional>
#include <memory>
#include <string>

#include "src/core/updater/updater.hpp"

namespace norvane::shell {
class App;
}

namespace norvane::app {

// Installs the process-wide updater (with the desktop's update splash) and
// the core upgrader.
void install_update_services(std::weak_ptr<shell::App> app);

// Asks the user whether to install a downloaded update now; unset until the
// desktop side provides the question, in which case nothing is installed at
// start-up and the cached package waits.
void set_startup_update_question(std::function<bool(const std::string& version)> ask);

// The start-up question as the desktop asks it: a dialog on the main thread
// with the translated texts; the asking thread waits for the answer.
void install_startup_update_question(std::weak_ptr<shell::App> app);

// The window shown while a downloaded update installs at start.
std::shared_ptr<updater::UpdateSplash> make_update_splash(std::weak_ptr<shell::App> app);

// The version as the update texts show it: the first "+" becomes ".".
std::string format_update_version(std::string version);

// Offers a cached update at start; true when its installation was started.
runtime::Task<bool> offer_cached_update_at_start();
// The periodic update checks, detached.
void spawn_background_update_task();

}  // namespace norvane::app
