#pragma once
// The commands of the service-mode operations: the run state, the core's
// log lines, the owner notice and the loopback tool.

#include <vector>

#include "src/ipc/command_table.hpp"

namespace norvane::ipc {

void add_service_commands(std::vector<CommandEntry>& commands);

}  // namespace norvane::ipc
