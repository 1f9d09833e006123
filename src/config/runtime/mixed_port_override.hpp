#pragma once
// The mixed-port override: a port chosen for the rest of the run when the
// configured mixed port cannot be used. While it is set (not 0) it replaces
// "mixed-port" in every generated runtime configuration; it is never
// written to a file.

#include <cstdint>

#include "src/config/clash.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::config {

std::uint16_t mixed_port_override();
// 0 clears it.
void set_mixed_port_override(std::uint16_t port);

// The port the program means to use: the override, else the settings'
// mixed port, else the base configuration's.
std::uint16_t configured_mixed_port(const IPallow& settings, const IClashTemp& base);

}  // namespace norvane::config
