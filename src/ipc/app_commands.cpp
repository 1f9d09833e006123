// The application's command table. A command enters it together with its
// body; the bindings generator walks the same entries.

#include <expected>

#include "src/ipc/app_control_commands.hpp"
#include "src/ipc/backup_commands.hpp"
#include "src/ipc/cmd_commands.hpp"
#include "src/ipc/core_commands.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/ipc/media_unlock_commands.hpp"
#include "src/ipc/network_interfaces.hpp"
#include "src/ipc/profile_commands.hpp"
#include "src/ipc/service_commands.hpp"
#include "src/ipc/service_notices.hpp"
#include "src/ipc/sysproxy_commands.hpp"
#include "src/ipc/update_commands.hpp"

namespace norvane::ipc {

template <>
inline constexpr std::string_view kResultName<ServiceFallbackNotice> = "ServiceFallbackNotice";
template <>
inline constexpr std::string_view kResultName<platform::NetworkInterfaceView> = "NetworkInterfaceView";

namespace {

std::vector<CommandEntry> build_app_commands() {
    std::vector<CommandEntry> commands;

    // Takes the notice of why the core went on as a sidecar instead of through the service; null
    // when there is none. Each notice is delivered once.
    commands.push_back(sync_command<>(
        {.name = "take_service_fallback_notice",},
        {}, [](const shell::CommandRequest&) { return take_service_fallback_notice(); }));

    // Takes the flag that the service asked for a repair of its core: true once after it was set,
    // then false.
    commands.push_back(sync_command<>(
        {.name = "take_service_repair_notice",},
        {}, [](const shell::CommandRequest&) { return take_service_repair_notice(); }));

    // Lists the connected hardware network adapters with their addresses and hardware address.
    commands.push_back(sync_command<>(
        {.name = "get_network_interfaces_info",
         .failure = FailureForm::CommandFailure},
        {},
        [](const shell::CommandRequest&) -> std::expected<std::vector<platform::NetworkInterfaceView>, CommandFailure> {
            auto adapters = platform::list_network_adapters();
            if (!adapters) return std::unexpected(command_failure_from_detail(adapters.error().render()));
            return platform::active_interface_views(*adapters, platform::list_active_interface_names());
        }));

    add_app_control_commands(commands);
    add_backup_commands(commands);
    add_cmd_commands(commands);
    add_core_commands(commands);
    add_media_unlock_commands(commands);
    add_update_commands(commands);
    add_sysproxy_commands(commands);
    add_service_commands(commands);
    add_profile_commands(commands);

    return commands;
}

const Dispatcher& app_dispatcher() {
    static const Dispatcher dispatcher(build_app_commands());
    return dispatcher;
}

}  // namespace

std::span<const CommandEntry> app_commands() {
    return app_dispatcher().commands();
}

bool dispatch_app_command(shell::CommandRequest& request) {
    return app_dispatcher().dispatch(request);
}

}  // namespace norvane::ipc
