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

std::uint16_t configured_mixed_port(const IPallow& settings, const IClashTemp& base) {
    if (std::uint16_t port = mixed_port_override(); port != 0) return port;
    if (settings.pallow_mixed_port) return *settings.pallow_mixed_port;
    return clash_mixed_port(base);
}

}  // namespace norvane::config
