#pragma once
// The single entry through which the front-end reaches the application's own
// commands (plugin commands have their own handlers): the command is found by
// its exact name and answered exactly once, on the calling thread or from a
// task.

#include <span>
#include <string_view>
#include <vector>

#include "libs/shell/command.hpp"
#include "src/ipc/command_table.hpp"

namespace norvane::ipc {

class Dispatcher {
public:
    // Names must be unique; a repeated name is a programming error (the later
    // entry is unreachable), caught by the table's own test.
    explicit Dispatcher(std::vector<CommandEntry> commands);

    // The command with exactly this name (case-sensitive, whole name);
    // allocates nothing.
    const CommandEntry* find(std::string_view name) const;

    // True when the name is a command: the call is consumed and answered (a
    // sync command before this returns, a task command from its task). False
    // when it is not: the call is left to the bridge, which rejects it as not
    // found.
    bool dispatch(shell::CommandRequest& request) const;

    std::span<const CommandEntry> commands() const { return commands_; }

private:
    std::vector<CommandEntry> commands_;
    // Command positions by name length.
    std::vector<std::vector<std::size_t>> by_length_;
};

// The application's command table.
std::span<const CommandEntry> app_commands();

// The shell's application command handler.
bool dispatch_app_command(shell::CommandRequest& request);

}  // namespace norvane::ipc
