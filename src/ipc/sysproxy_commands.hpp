#pragma once
// The commands of the system proxy and the listener ports: get_sys_proxy,
// get_auto_proxy, probe_listener and save_proxy_ports.

#include <vector>

#include "src/ipc/command_table.hpp"

namespace norvane::ipc {

void add_sysproxy_commands(std::vector<CommandEntry>& commands);

}  // namespace norvane::ipc
