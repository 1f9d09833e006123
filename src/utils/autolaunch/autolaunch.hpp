#pragma once
// Starting the application at logon through scheduled tasks with a logon
// trigger: the user task runs the program with least privilege, the admin
// task with the highest privileges the user has. The task definitions are
// kept in home/"tasks". All operations block until the scheduler is done:
// call them where blocking is allowed.

#include <filesystem>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "src/platform/process.hpp"

namespace norvane::autolaunch {

enum class TaskKind { User, Admin };

// "user" / "admin", as failure and log texts name the kind.
std::string_view kind_word(TaskKind kind);
// "Norvane" / "Norvane (Admin)".
std::string_view task_name(TaskKind kind);
// home/"tasks"/"quorvel-task-user.xml" or ".../quorvel-task-admin.xml".
Result<std::filesystem::path> task_definition_path(TaskKind kind);

// USERNAME (else USER), trimmed; prefixed with the trimmed USERDOMAIN (else
// COMPUTERNAME) and a backslash when that is present and not empty.
Result<std::string> current_user_id();

// The task definition text (UTF-8; lines end with a line feed). The values
// are escaped here.
std::string task_definition_xml(std::string_view user_id, std::string_view run_level,
                                std::string_view executable);
// The text as UTF-16 little-endian code units after the byte-order mark.
std::string encode_utf16le_with_bom(std::string_view utf8);

// Writes the kind's definition and creates (or replaces) the task.
Status create_auto_launch_task(TaskKind kind);
// Deletes the task; succeeds when it did not exist. The kind's definition
// file goes with it, so nothing of the task is left behind.
Status remove_auto_launch_task(TaskKind kind);
Result<bool> auto_launch_task_exists(TaskKind kind);

// The folder whose entries start at logon: the user's autostart folder.
Result<std::filesystem::path> startup_folder_path();

// The scheduler's output as failure texts show it: both streams decoded and
// trimmed, joined by " | " when both say something, "unknown error" when
// neither does.
std::string command_output_detail(const platform::ProcessOutput& run);
// Output bytes as text: UTF-8 as it is, anything else with invalid
// sequences replaced.
std::string decode_command_output(std::string_view bytes);

// The settings effect of "enable_auto_launch": removes the legacy startup
// shortcut (a failure is only logged), then creates or removes the tasks so
// that at most one of them exists. `is_admin`: the process runs with
// administrator rights.
Status apply_auto_launch(bool enable, bool is_admin);

}  // namespace norvane::autolaunch
