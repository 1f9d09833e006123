#pragma once
// The backup commands of the web view: local and WebDAV backups, restores
// and the WebDAV settings.

#include <vector>

#include "src/ipc/command_table.hpp"

namespace norvane::ipc {

void add_backup_commands(std::vector<CommandEntry>& commands);

}  // namespace norvane::ipc
