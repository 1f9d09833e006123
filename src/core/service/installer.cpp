#include "src/core/service/installer.hpp"

#include <fmt/format.h>

#include "src/core/service/elevated_tools.hpp"
#include "src/platform/process.hpp"

namespace norvane::service {

using service_ipc::InstallerError;

std::expected<void, InstallerError> launch_service_installer(
    const std::filesystem::path& installer, const std::vector<service_ipc::CoreInstallEntry>& cores,
    bool core_only, const std::string& prompt, std::chrono::steady_clock::duration limit) {
    // The installer runs as root: only a program that no one but root can
    // change is started, whoever the caller is.
    if (auto checked = check_root_controlled(installer); !checked)
        return std::unexpected(InstallerError{
            std::move(checked.error()).context("failed to launch the service installer"), std::nullopt});
    // The installer changes the system's services: it runs as root.
    auto command = elevated_command(installer, service_ipc::installer_arguments(cores, core_only, prompt));
    auto run = platform::run_bounded_process(command, limit);
    if (!run) {
        return std::unexpected(InstallerError{
            std::move(run.error()).context("failed to launch the service installer"), std::nullopt});
    }
    if (run->timed_out) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return std::unexpected(InstallerError{
            Failure(fmt::format("the service installer did not finish within {} s and was stopped", seconds)),
            std::nullopt});
    }
    // A signal ended it: no exit code, so it did not succeed.
    int code = run->exit_code.value_or(-1);
    return service_ipc::installer_outcome(code, run->stdout_text, run->stderr_text);
}

}  // namespace norvane::service
