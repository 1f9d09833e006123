#pragma once
// Commands that wait run as tasks on the task runtime; their answer goes
// back to the page through the main thread.

#include <functional>

#include "libs/runtime/runtime.hpp"
#include "libs/shell/command.hpp"

namespace norvane::shell {

// Builds replies from JSON values (defined where the JSON library is compiled).
CommandReply reply_value(const nlohmann::json& value);
CommandReply reply_rejection(const nlohmann::json& value);
CommandReply reply_rejection_message(std::string_view message);

using CommandBody = std::function<runtime::Task<CommandReply>(CommandRequest& request)>;

// Moves the call into a new task on the global runtime, runs the body there
// and answers with its reply. A body that throws rejects the call with the
// fault's text.
void spawn_command(CommandRequest request, CommandBody body);

}  // namespace norvane::shell
