#include "src/ipc/core_commands.hpp"

#include <nlohmann/json.hpp>

#include "src/core/manager/core_manager.hpp"

namespace norvane::ipc {

void add_core_commands(std::vector<CommandEntry>& commands) {
    commands.push_back(sync_command<>(
        {.name = "get_core_startup_error",
         .result = "CoreFailure | null",
         .doc =
             "Why the core is not running: the failed start at program start, or the service's stopped core; "
             "null once a core runs."},
        {}, [](const shell::CommandRequest&) -> std::optional<nlohmann::json> {
            auto failure = manager::core_manager()->core_failure();
            if (!failure) return std::nullopt;
            return nlohmann::json::parse(manager::core_failure_json(*failure));
        }));
}

}  // namespace norvane::ipc
