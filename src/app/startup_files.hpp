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

// How long the start waits for the user's script before it is stopped.
inline constexpr std::chrono::seconds kStartupScriptLimit{120};

// Runs `startup_script` of the committed settings once: ".sh" with bash,
// ".ps1" with "powershell -NoProfile -File"; a ".bat" is refused with a log
// line. The script's folder is the working folder. What it prints and its exit code
// are not looked at. The script and what it starts that still holds its
// output are waited for, stopped at the limit and end with this program
// however it ends; a helper it starts with its output elsewhere is the
// user's own and runs on.
runtime::Task<Status> run_startup_script();
// The same for a given path (absent or empty: nothing runs).
runtime::Task<Status> run_startup_script_at(std::optional<std::string> script,
                                            std::chrono::steady_clock::duration limit = kStartupScriptLimit);

// Copies each carried database into the home folder when the home folder
// has none or an older one.
runtime::Task<Status> init_geo_resources();
runtime::Task<void> copy_geo_resources(std::filesystem::path resources, std::filesystem::path home);

}  // namespace norvane::app
