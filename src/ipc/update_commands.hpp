#pragma once
// The commands of the application's own updates and of the core upgrade.

#include <string>
#include <vector>

#include "src/core/app_update/core_upgrade.hpp"
#include "src/core/updater/updater.hpp"
#include "src/ipc/command_table.hpp"

namespace norvane::updater {
// {"id",...,"rand_label","latency_ms"}
void write_json(std::string& out, const UpdateLineStatus& status);
// {"version","current_version","pub_date","notes","mandatory","size","manual_url"}
void write_json(std::string& out, const AppUpdateInfo& info);
}  // namespace norvane::updater

namespace norvane::app_update {
// {"upgraded": bool}
void write_json(std::string& out, const CoreUpgradeReport& report);
}  // namespace norvane::app_update

namespace norvane::ipc {

// The answer of get_update_lines: [choice, statuses].
struct UpdateLinesAnswer {
    std::string choice;
    std::vector<updater::UpdateLineStatus> statuses;
};
void write_json(std::string& out, const UpdateLinesAnswer& answer);

template <>
inline constexpr std::string_view kResultName<updater::AppUpdateInfo> = "AppUpdateInfo";
template <>
inline constexpr std::string_view kResultName<app_update::CoreUpgradeReport> = "CoreUpgradeReport";
template <>
inline constexpr std::string_view kResultName<UpdateLinesAnswer> = "[string, UpdateLineStatus[]]";

void add_update_commands(std::vector<CommandEntry>& commands);

}  // namespace norvane::ipc
