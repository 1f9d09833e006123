#pragma once
// The local endpoint of the sidecar core's controller.

#include <string>

namespace norvane::config {

// The sidecar controller socket path as text. When it cannot be produced (or
// is not valid UTF-8) an error record "Failed to get IPC path" is written and
// the fixed address "127.0.0.1:9097" is returned instead. Never fails.
std::string read_controller_endpoint();

}  // namespace norvane::config
