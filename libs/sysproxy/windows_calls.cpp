/*
 * Holds the process-wide Windows layer behind a mutex; callers get a shared pointer, so a replaced
 * layer lives on while one still uses it.
 */
#include "libs/sysproxy/windows_calls.hpp"

#include <mutex>

namespace norvane::sysproxy {

namespace {
std::mutex g_mutex;
std::shared_ptr<WindowsCalls> g_calls;
}  // namespace

void install_windows_calls(std::shared_ptr<WindowsCalls> calls) {
    std::lock_guard lock(g_mutex);
    g_calls = std::move(calls);
}

std::shared_ptr<WindowsCalls> windows_calls() {
    std::lock_guard lock(g_mutex);
    return g_calls;
}

}  // namespace norvane::sysproxy
