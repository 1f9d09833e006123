#pragma once
// The proxy view, the front-end's panel requests, the application's state
// and its folders.

#include <vector>

#include "src/ipc/command_table.hpp"
#include "src/utils/net/public_request.hpp"

namespace norvane::ipc {

// `reach` widens where http_request may go; the program passes the default.
void add_cmd_commands(std::vector<CommandEntry>& commands, net::PublicRequestReach reach = {});

}  // namespace norvane::ipc
