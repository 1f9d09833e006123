#include "src/config/runtime/mixed_port_override.hpp"

#include <atomic>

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

}  // namespace norvane::config
