#pragma once
// The tray items whose work is the tray's own: a node switch that is
// remembered like the page's, the core restart with its notice, and the log
// items, which open a snapshot copy rather than the file being written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::app {

// What the actions call; unset members reach the running program's parts.
struct TrayActionCalls {
    std::function<runtime::Task<Status>(std::string group, std::string node)> request_select_node;
    std::function<runtime::Task<void>(std::string group, std::string node)> record_node_choice;
    std::function<runtime::Task<Status>()> update_tray_menu;
    std::function<runtime::Task<Status>()> restart_core;
    std::function<runstate::RunningMode()> running_mode;
    // The core's log as the privileged service holds it.
    std::function<runtime::Task<Result<std::vector<std::uint8_t>>>()> fetch_service_core_log;
    std::function<Status(const std::filesystem::path&)> open_path;
};
void set_tray_action_calls(TrayActionCalls calls);

// Selects the node in the core (once more at once when that fails), records
// it in the current profile, refreshes the page's proxies (first try only)
// and rebuilds the tray menu.
runtime::Task<void> switch_tray_node(std::string group, std::string node);

// Restarts the core; a failure reaches the page as "set_config::error".
runtime::Task<void> restart_core_from_tray();

// Copies the application's log into a snapshot and opens the copy.
runtime::Task<Status> open_app_log();
// The same for the core's log; in service mode the service's copy is fetched first.
runtime::Task<Status> open_core_log();

}  // namespace norvane::app
