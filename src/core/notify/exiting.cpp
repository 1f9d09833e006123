/*
 * Keeps the exiting flag in one process-wide atomic, so threads can read and set it without a
 * lock.
 */
#include "src/core/notify/exiting.hpp"

#include <atomic>

namespace norvane::notify {

namespace {
// The release store pairs with the acquire load: a thread that reads true also sees what the
// setter wrote before it.
std::atomic<bool> g_exiting{false};
}  // namespace

bool is_exiting() {
    return g_exiting.load(std::memory_order_acquire);
}

void set_exiting(bool exiting) {
    g_exiting.store(exiting, std::memory_order_release);
}

}  // namespace norvane::notify
