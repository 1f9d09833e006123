#pragma once
// The commands of the listener ports: probe_listener and save_proxy_ports.

#include <vector>

#include "src/ipc/command_table.hpp"

namespace norvane::ipc {

void add_sysproxy_commands(std::vector<CommandEntry>& commands);

}  // namespace norvane::ipc
