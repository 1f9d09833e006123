#pragma once
// The commands through which the page reads why the core is not running.

#include <vector>

#include "src/ipc/command_table.hpp"

namespace norvane::ipc {

void add_core_commands(std::vector<CommandEntry>& commands);

}  // namespace norvane::ipc
