#pragma once
// The profile commands of the application's command table.

#include <vector>

#include "src/ipc/command_table.hpp"

namespace norvane::ipc {

void add_profile_commands(std::vector<CommandEntry>& commands);

}  // namespace norvane::ipc
