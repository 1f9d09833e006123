/*
 * Keeps the core's running mode in a single atomic, so threads can read and set it without a lock.
 */
#include "src/utils/runstate/running_mode.hpp"

#include <atomic>

namespace norvane::runstate {

namespace {
std::atomic<RunningMode> g_mode{RunningMode::NotRunning};
}  // namespace

RunningMode current_running_mode() {
    return g_mode.load(std::memory_order_acquire);
}

void set_running_mode(RunningMode mode) {
    g_mode.store(mode, std::memory_order_release);
}

}  // namespace norvane::runstate
