#pragma once
// Whether a core executable is running on this machine, found in the
// process list (/proc): by the file name of each process's executable,
// without regard to ASCII case.

#include <filesystem>

#include "libs/runtime/failure.hpp"

namespace norvane::service {

// Fails with "process {} (PID {}) is still running; refusing a second core"
// at the first core process, or "cannot inspect existing core processes".
Status ensure_no_core_process(const std::filesystem::path& proc_root = "/proc");

}  // namespace norvane::service
