#pragma once
// The media unlock commands: the pending list, a run of every check with each
// result sent on the page's channel, and one check by its display name.

#include <cstdint>
#include <vector>

#include "libs/runtime/runtime.hpp"
#include "src/ipc/command_table.hpp"

namespace norvane::ipc {

void add_media_unlock_commands(std::vector<CommandEntry>& commands);

}  // namespace norvane::ipc
