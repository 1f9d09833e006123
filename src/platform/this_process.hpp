#pragma once
// Facts about the running process that the system keeps.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

// The path of the running executable as the system reports it (links in the
// folders above it are not resolved beyond what the system did).
Result<std::filesystem::path> current_exe_path();

// The process's command line: the program as it was started, then each
// argument, as bytes. Empty when the system cannot tell.
std::vector<std::string> process_arguments();

// Replaces the running process with a fresh start of its own executable and
// its original arguments, directly (no shell). Descriptors other than the
// standard three do not pass to the new image. Returns only on failure.
Status restart_this_process();

// The whole number of milliseconds the environment variable `name` holds:
// none where it is unset or empty; where it holds anything else, a failure
// that says the variable is ignored ("ignoring NAME=TEXT: not a number of
// milliseconds"), for the caller to log as it goes on without it.
Result<std::optional<std::chrono::milliseconds>> environment_milliseconds(const char* name);

// True when the process runs with the system's administrator rights.
bool running_as_administrator();

// Keeps up to 64 MiB of freed heap memory for reuse instead of handing it
// back to the system at once: the core's replies of several megabytes are
// read again and again, and memory handed back is faulted in anew each time.
void keep_freed_memory_for_reuse();

}  // namespace norvane::platform
