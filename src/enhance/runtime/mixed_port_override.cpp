/*
 * Keeps the override in one process-wide atomic, where 0 means unset, and works out the port in
 * effect from it and the stored configurations.
 */
#include "src/enhance/runtime/mixed_port_override.hpp"

#include <atomic>

#include "src/config/config.hpp"

namespace norvane::config {

namespace {
std::atomic<std::uint16_t> g_override{0};
}

std::uint16_t mixed_port_override() {
    return g_override.load(std::memory_order_acquire);
}

void set_mixed_port_override(std::uint16_t port) {
    g_override.store(port, std::memory_order_release);
}

runtime::Task<std::uint16_t> configured_mixed_port() {
    // Checked first, so a set override is returned without waiting for the configuration store.
    if (std::uint16_t port = mixed_port_override(); port != 0) co_return port;
    const Config* store = co_await global_config();
    // A port of 0 is no port: the base configuration's counts then.
    if (auto port = store->pallow_draft().latest()->pallow_mixed_port; port && *port != 0) co_return *port;
    co_return clash_mixed_port(*store->clash_draft().latest());
}

}  // namespace norvane::config
