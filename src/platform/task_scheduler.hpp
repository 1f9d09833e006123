#pragma once
// The system's task scheduler, used the way its command-line tool is: every
// call reports an exit code and the tool's output. Exit code 0 means the
// task was created or deleted, or, for a query, that the task exists. A call
// fails only when the scheduler cannot be reached at all.
//
// On this desktop a task is kept as its definition in the "tasks" folder of
// the registry store, and a task with a logon trigger starts through an
// autostart entry ("norvane-task-<name>.desktop") that runs its command.

#include <filesystem>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "src/platform/process.hpp"

namespace norvane::platform {

// Creates the task `name` from a task definition file (XML in UTF-16 with
// its byte-order mark), replacing a task of that name.
Result<ProcessOutput> create_scheduled_task(std::string_view name, const std::filesystem::path& definition);
Result<ProcessOutput> delete_scheduled_task(std::string_view name);
Result<ProcessOutput> query_scheduled_task(std::string_view name);

// Where a task's autostart entry lies (whether or not it exists).
Result<std::filesystem::path> scheduled_task_autostart_entry(std::string_view name);

}  // namespace norvane::platform
