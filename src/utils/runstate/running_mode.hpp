#pragma once
// How the core currently runs; one process-wide value.

#include <cstdint>

namespace norvane::runstate {

enum class RunningMode : std::uint8_t { Service, Sidecar, NotRunning };

// NotRunning until the core manager says otherwise.
RunningMode current_running_mode();
void set_running_mode(RunningMode mode);

}  // namespace norvane::runstate
