#pragma once
// How a failed command reports to the front-end: a readable detail, a stable
// upper-case code when the failure is classified (the front-end picks its
// message or recovery by it), and the system-proxy operation when the command
// knows it.

#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/shell/command.hpp"
#include "src/core/notify/failed_operation.hpp"

namespace norvane::ipc {

inline constexpr std::string_view kCommandFailureDescription =
    "Structured command failure returned to the frontend.";

struct CommandFailure {
    std::optional<std::string> code;
    std::string detail;
    std::optional<notify::FailedOperation> operation;

    friend bool operator==(const CommandFailure&, const CommandFailure&) = default;
};

// Only a detail: no code, no operation.
CommandFailure command_failure_from_detail(std::string detail);
// The given code; the detail is the failure's own message only.
CommandFailure command_failure_with_code(std::string_view code, const Failure& failure);
// The given code; the detail is the failure with its causes ("a: b: c").
CommandFailure command_failure_with_chain(std::string_view code, const Failure& failure);
// The classified form most commands use: the SYSPROXY_* code when a
// system-proxy failure is anywhere in the chain, else `default_code` (or no
// code); the detail is the whole chain.
CommandFailure command_failure_from_error(const Failure& failure,
                                          std::optional<std::string_view> default_code = std::nullopt);

// {"code","detail","operation"}: "code" and "operation" only when present.
std::string command_failure_json(const CommandFailure& failure);
// The call's rejection: the failure's JSON object.
shell::CommandReply serialize_command_failure(const CommandFailure& failure);

// The fixed codes of the application's commands.
namespace codes {
inline constexpr std::string_view kClashConfigUpdateFailed = "CLASH_CONFIG_UPDATE_FAILED";
inline constexpr std::string_view kClashModeUpdateFailed = "CLASH_MODE_UPDATE_FAILED";
inline constexpr std::string_view kCoreChangeFailed = "CORE_CHANGE_FAILED";
inline constexpr std::string_view kCoreRestartFailed = "CORE_RESTART_FAILED";
inline constexpr std::string_view kCoreUpgradeFailed = "CORE_UPGRADE_FAILED";
inline constexpr std::string_view kDnsOverrideUpdateFailed = "DNS_OVERRIDE_UPDATE_FAILED";
inline constexpr std::string_view kProfileCreateFailed = "PROFILE_CREATE_FAILED";
inline constexpr std::string_view kProfileDeleteFailed = "PROFILE_DELETE_FAILED";
inline constexpr std::string_view kProfileEnhanceFailed = "PROFILE_ENHANCE_FAILED";
inline constexpr std::string_view kProfileImportFailed = "PROFILE_IMPORT_FAILED";
inline constexpr std::string_view kProfileOpenFailed = "PROFILE_OPEN_FAILED";
inline constexpr std::string_view kProfileReadFailed = "PROFILE_READ_FAILED";
inline constexpr std::string_view kProfileReorderFailed = "PROFILE_REORDER_FAILED";
inline constexpr std::string_view kProfileSwitchFailed = "PROFILE_SWITCH_FAILED";
inline constexpr std::string_view kProfileUpdateFailed = "PROFILE_UPDATE_FAILED";
inline constexpr std::string_view kServiceInstallFailed = "SERVICE_INSTALL_FAILED";
inline constexpr std::string_view kServiceReinstallFailed = "SERVICE_REINSTALL_FAILED";
inline constexpr std::string_view kServiceRepairFailed = "SERVICE_REPAIR_FAILED";
inline constexpr std::string_view kServiceSidecarFailed = "SERVICE_SIDECAR_FAILED";
inline constexpr std::string_view kServiceUninstallFailed = "SERVICE_UNINSTALL_FAILED";
}  // namespace codes

}  // namespace norvane::ipc
