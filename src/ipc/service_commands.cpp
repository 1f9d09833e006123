#include "src/ipc/service_commands.hpp"

#include <optional>
#include <string>

#include "src/cmd/service_views.hpp"
#include "src/core/runstate/run_state.hpp"

namespace norvane::notify {

void write_json(std::string& out, const RunStateView& view) {
    out += run_state_view_json(view);
}

}  // namespace norvane::notify

namespace norvane::ipc {

template <>
inline constexpr std::string_view kResultName<notify::RunStateView> = "RunStateView";

void add_service_commands(std::vector<CommandEntry>& commands) {
    commands.push_back(task_command<>(
        {.name = "get_runtime_state",
         .failure = FailureForm::Text,
         .doc = " Returns one coherent core/service snapshot instead of independently refreshed state."},
        {}, [](const shell::CommandRequest&) -> runtime::Task<runstate::RunStateView> {
            co_return co_await runstate::run_state().refresh_run_state_view();
        }));

    // The core's recent log lines, oldest first: from the service or from the local buffer.
    commands.push_back(task_command<>(
        {.name = "get_clash_logs",
         .failure = FailureForm::CommandFailure},
        {},
        [](const shell::CommandRequest&)
            -> runtime::Task<std::expected<std::vector<std::string>, CommandFailure>> {
            // Every failure on the service road answers an empty list.
            co_return co_await cmd::clash_log_lines();
        }));

    // Takes the command that gives the data folder back to its owner, left when the service found
    // the folder owned by another account; null when there is none.
    commands.push_back(sync_command<>(
        {.name = "take_service_owner_notice",},
        {}, [](const shell::CommandRequest&) { return cmd::take_service_owner_notice(); }));

    // Starts the loopback exemption tool for packaged apps; a Windows-only program.
    commands.push_back(task_command<>(
        {.name = "invoke_uwp_tool",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
            // Refused plainly rather than reported as done.
            co_return std::unexpected(
                command_failure_from_detail("enableLoopback is unsupported on this platform"));
        }));
}

}  // namespace norvane::ipc
