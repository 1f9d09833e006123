#pragma once
// The mixed-port override: a port chosen for the rest of the run when the
// configured mixed port cannot be used. While it is set (not 0) it replaces
// "mixed-port" in every generated runtime configuration; it is never
// written to a file.

#include <cstdint>

namespace norvane::config {

std::uint16_t mixed_port_override();
// 0 clears it.
void set_mixed_port_override(std::uint16_t port);

}  // namespace norvane::config
