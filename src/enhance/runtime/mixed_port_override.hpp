#pragma once
// The mixed-port override: a port chosen for the rest of the run when the
// configured mixed port cannot be used. While it is set (not 0) it replaces
// "mixed-port" in every generated runtime configuration; it is never
// written to a file.

#include <cstdint>

#include "libs/runtime/runtime.hpp"

namespace norvane::config {

std::uint16_t mixed_port_override();
// 0 clears it.
void set_mixed_port_override(std::uint16_t port);

// The core's mixed port in effect: the override when set, else the settings'
// `pallow_mixed_port`, else the base configuration's "mixed-port" (7897 when
// missing or unusable). Reads the latest values; never fails.
runtime::Task<std::uint16_t> configured_mixed_port();

}  // namespace norvane::config
