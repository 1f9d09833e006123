#include "src/ipc/app_control_commands.hpp"

#include <mutex>
#include <utility>

#include "libs/logging/log.hpp"
#include "libs/shell/app.hpp"
#include "src/cmd/service_views.hpp"
#include "src/utils/net/proxy_delay.hpp"

namespace norvane::ipc {

namespace {

std::string_view code_of(ServiceAction action) {
    switch (action) {
        case ServiceAction::Install:
            return codes::kServiceInstallFailed;
        case ServiceAction::Reinstall:
            return codes::kServiceReinstallFailed;
        case ServiceAction::Repair:
            return codes::kServiceRepairFailed;
    }
    return codes::kServiceInstallFailed;
}

runtime::Task<std::expected<void, CommandFailure>> patch_clash_config(values::YamlMapping patch) {
    Status patched = co_await cmd::patch_base_config(std::move(patch));
    if (!patched)
        co_return std::unexpected(
            command_failure_from_error(patched.error(), codes::kClashConfigUpdateFailed));
    co_return std::expected<void, CommandFailure>{};
}

}  // namespace

runtime::Task<std::expected<ServiceInstallOutcome, CommandFailure>> run_service_action(
    const ServiceActionDeps& deps, ServiceAction action) {
    auto outcome = co_await cmd::run_service_action(deps, action);
    if (outcome) co_return std::move(*outcome);
    const std::string_view code = outcome.error().step == cmd::ServiceActionFailure::Step::Sidecar
                                      ? codes::kServiceSidecarFailed
                                      : code_of(action);
    co_return std::unexpected(command_failure_from_error(outcome.error().failure, code));
}

void add_app_control_commands(std::vector<CommandEntry>& commands) {
    add_app_control_commands(commands, cmd::production_service_action_deps());
}

void add_app_control_commands(std::vector<CommandEntry>& commands, ServiceActionDeps service_deps) {
    // Writes the payload's keys into the base core configuration in the order sent and carries out
    // what they call for (reload, restart, tray); refused at once while another configuration
    // update runs.
    commands.push_back(task_command<values::YamlMapping>(
        {.name = "patch_clash_config",
         .failure = FailureForm::CommandFailure,
         .code = codes::kClashConfigUpdateFailed,
         .sysproxy_codes = true},
        {"payload"},
        [](const shell::CommandRequest&,
           values::YamlMapping patch) -> runtime::Task<std::expected<void, CommandFailure>> {
            co_return co_await patch_clash_config(std::move(patch));
        }));

    struct ServiceCommand {
        std::string_view name;
        ServiceAction action;
    };
    // Each waits until the service answers: install; stop the core and reinstall; stop the core and
    // reinstall by force.
    static constexpr ServiceCommand kServiceCommands[] = {
        {"install_service", ServiceAction::Install},
        {"reinstall_service", ServiceAction::Reinstall},
        {"repair_service", ServiceAction::Repair},
    };
    auto deps = std::make_shared<const ServiceActionDeps>(std::move(service_deps));
    for (const auto& command : kServiceCommands) {
        commands.push_back(
            task_command<>({.name = command.name,
                            .failure = FailureForm::CommandFailure,
                            .code = code_of(command.action),
                            .sysproxy_codes = true},
                           {},
                           [deps, action = command.action](const shell::CommandRequest&)
                               -> runtime::Task<std::expected<ServiceInstallOutcome, CommandFailure>> {
                               co_return co_await ipc::run_service_action(*deps, action);
                           }));
    }

    // Copies the runtime provider caches back from the service about 2 seconds later, when the core
    // runs through the service; answers at once.
    commands.push_back(sync_command<>(
        {.name = "sync_runtime_providers"},
        {}, [](const shell::CommandRequest&) { cmd::sync_runtime_providers(); }));

    // Closes the main window and its page; the core, tray and hotkeys go on.
    commands.push_back(task_command<>(
        {.name = "entry_lightweight_mode",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
            auto entered = co_await cmd::entry_lightweight_mode();
            if (!entered) co_return std::unexpected(command_failure_from_detail(entered.error().message()));
            co_return std::expected<void, CommandFailure>{};
        }));

    // Saves the configuration, stops the core and ends the program; answers only when quitting was
    // cancelled (a notice says why).
    commands.push_back(task_command<>(
        {.name = "exit_app"},
        {}, [](const shell::CommandRequest&) -> runtime::Task<void> { co_await cmd::exit_app(); }));

    // Opens the main window's developer tools, or closes them when open.
    commands.push_back(sync_command<>(
        {.name = "open_devtools"},
        {}, [](const shell::CommandRequest& request) { cmd::open_devtools(request.app()); }));

    // Milliseconds to reach the address the way the user's traffic goes (through the core's mixed
    // port while the system proxy or TUN is on); 10000 when it failed or took too long.
    commands.push_back(task_command<std::string>(
        {.name = "test_delay",
         .failure = FailureForm::CommandFailure},
        {"url"},
        [](const shell::CommandRequest&,
           std::string url) -> runtime::Task<std::expected<std::uint32_t, CommandFailure>> {
            co_return co_await net::test_delay(std::move(url));
        }));
}

}  // namespace norvane::ipc
