#pragma once
// Two steps of the configuration start that touch files outside the
// configuration: the user's start-up script and the geographic databases
// the core reads from the home folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::app {

// How long the script's own process may run before it is ended.
inline constexpr std::chrono::seconds kStartupScriptLimit{120};

// Runs `startup_script` of the committed settings once: ".sh" with bash,
// ".ps1" with "powershell -NoProfile -File"; a ".bat" is refused with a log
// line. The script's folder is the working folder. The start waits for the
// script's own process; what it prints goes nowhere and its exit code is not
// looked at. What the script starts (in the background, in a session of its
// own, as a daemon) is the user's and runs on. Only a script whose own
// process still runs at the limit, or at this program's end, is ended, with
// what is still in its process group. NORVANE_STARTUP_SCRIPT_LIMIT_MS, when
// set, replaces the limit.
runtime::Task<Status> run_startup_script();
// The same for a given path (absent or empty: nothing runs).
runtime::Task<Status> run_startup_script_at(std::optional<std::string> script,
                                            std::chrono::steady_clock::duration limit = kStartupScriptLimit);

// Copies each carried database into the home folder when the home folder
// has none or an older one.
runtime::Task<Status> init_geo_resources();
runtime::Task<void> copy_geo_resources(std::filesystem::path resources, std::filesystem::path home);

}  // namespace norvane::app
