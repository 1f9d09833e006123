/*
 * Finds a command by its name, comparing it only with names of equal length, and either answers
 * the call on the spot or hands it to a task.
 */
#include "src/ipc/dispatcher.hpp"

#include "libs/shell/command_task.hpp"

namespace norvane::ipc {

Dispatcher::Dispatcher(std::vector<CommandEntry> commands) : commands_(std::move(commands)) {
    for (std::size_t i = 0; i < commands_.size(); ++i) {
        std::size_t length = commands_[i].info.name.size();
        // The slot index is the name length, so an 11-character name needs 12 slots.
        if (by_length_.size() <= length) by_length_.resize(length + 1);
        by_length_[length].push_back(i);
    }
}

const CommandEntry* Dispatcher::find(std::string_view name) const {
    if (name.size() >= by_length_.size()) return nullptr;
    for (std::size_t i : by_length_[name.size()]) {
        if (commands_[i].info.name == name) return &commands_[i];
    }
    return nullptr;
}

bool Dispatcher::dispatch(shell::CommandRequest& request) const {
    const CommandEntry* entry = find(request.key());
    if (!entry) return false;
    if (entry->kind == CommandKind::Sync) {
        request.responder().answer(entry->sync(request));
        return true;
    }
    // The task takes over the call and gets its own copy of the handler.
    shell::spawn_command(std::move(request),
                         [task = entry->task](shell::CommandRequest& call) { return task(call); });
    return true;
}

}  // namespace norvane::ipc
