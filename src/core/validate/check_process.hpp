#pragma once
// Running the core once in its check mode: a program run to its end with its
// output collected, like platform::run_process, but bounded in time. A core
// that does not finish in time is killed (with anything it started) so that
// a hung check can never hold up the checks after it.

#include <chrono>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "src/platform/process.hpp"

namespace norvane::validate {

struct BoundedRun {
    // Present when the program exited with a code; absent when a signal ended it.
    std::optional<int> exit_code;
    std::string stdout_text;
    std::string stderr_text;
    // The time limit passed and the program was killed.
    bool timed_out = false;
};

// Blocks the calling thread: from a task, call it through run_blocking.
// Fails when the program cannot be started ("failed to start ...") or waited for.
Result<BoundedRun> run_bounded_process(const platform::ProcessCommand& command,
                                       std::chrono::steady_clock::duration limit);

}  // namespace norvane::validate
