#include "src/ipc/core_commands.hpp"

#include <nlohmann/json.hpp>

#include "src/cmd/dns_override.hpp"
#include "src/cmd/profile_file.hpp"
#include "src/core/manager/core_manager.hpp"

namespace norvane::ipc {

void add_core_commands(std::vector<CommandEntry>& commands) {
    // Why the core is not running: the failed start at program start, or the service's stopped
    // core; null once a core runs.
    commands.push_back(sync_command<>(
        {.name = "get_core_startup_error",
         .result = "CoreFailure | null"},
        {}, [](const shell::CommandRequest&) -> std::optional<nlohmann::json> {
            auto failure = manager::core_manager()->core_failure();
            if (!failure) return std::nullopt;
            return nlohmann::json::parse(manager::core_failure_json(*failure));
        }));

    commands.push_back(task_command<std::string, std::optional<std::string>>(
        {.name = "save_profile_file",
         .failure = FailureForm::CommandFailure, .doc = " 保存profiles的配置"},
        {"index", "fileData"},
        [](const shell::CommandRequest&, std::string index, std::optional<std::string> file_data)
            -> runtime::Task<std::expected<ValidationOutcome, CommandFailure>> {
            auto saved = co_await cmd::save_profile_file(std::move(index), std::move(file_data));
            if (!saved) co_return std::unexpected(command_failure_from_detail(saved.error().render()));
            co_return *saved;
        }));

    // Chooses whether the DNS settings file overrides the current profile's DNS; a profile with DNS
    // policy keys of its own needs the confirmation of their fingerprint first.
    commands.push_back(task_command<std::string, bool, std::optional<std::string>>(
        {.name = "set_dns_override",
         .result = "DnsOverrideOutcome",
         .failure = FailureForm::CommandFailure,
         .code = codes::kDnsOverrideUpdateFailed,
         .sysproxy_codes = true},
        {"profileUid", "enabled", "confirmation"},
        [](const shell::CommandRequest&, std::string profile_uid, bool enabled,
           std::optional<std::string> confirmation)
            -> runtime::Task<std::expected<nlohmann::json, CommandFailure>> {
            auto outcome =
                co_await cmd::set_dns_override(std::move(profile_uid), enabled, std::move(confirmation));
            if (!outcome) {
                co_return std::unexpected(
                    command_failure_from_error(outcome.error(), codes::kDnsOverrideUpdateFailed));
            }
            co_return nlohmann::json::parse(cmd::dns_override_outcome_json(*outcome));
        }));
}

}  // namespace norvane::ipc
