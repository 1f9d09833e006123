#pragma once
// The companion programs that change the service's installation: taken
// only from the install folder, refused when anyone but root could have
// changed them, and started with administrator rights (through pkexec when
// this program runs as a normal user) from an argument list, never a shell.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/service-ipc/installer.hpp"
#include "src/platform/process.hpp"

namespace norvane::service {

inline constexpr std::string_view kInstallerName = "quorvel-service-install";
inline constexpr std::string_view kUninstallerName = "quorvel-service-uninstall";
inline constexpr std::string_view kElevationProgram = "/usr/bin/pkexec";

// Fails unless the file and every folder above it belong to root and are
// closed to writes by others (a sticky folder may be open).
Status check_root_controlled(const std::filesystem::path& file);

// `name` in `folder`, checked as above.
Result<std::filesystem::path> companion_program(const std::filesystem::path& folder, std::string_view name);

// The program with its arguments, asked through the elevation prompt unless
// this process already runs as root.
platform::ProcessCommand elevated_command(const std::filesystem::path& program,
                                          std::vector<std::string> args);

// An installing step's failure keeps the installer's verification report:
// it says which cores the installed service refused.
using InstallStepResult = std::expected<void, service_ipc::InstallerError>;

// The four steps the privileged action runner chooses from.
struct ServiceActionSteps {
    std::function<InstallStepResult()> install;
    std::function<Status()> uninstall;
    std::function<InstallStepResult()> reinstall;
    std::function<InstallStepResult()> force_reinstall;
};

// The steps with the companion programs of `resources` and the two shipped
// cores of `core_dir`. They block while the programs run.
ServiceActionSteps service_action_steps(std::function<Result<std::filesystem::path>()> resources,
                                        std::function<Result<std::filesystem::path>()> core_dir);

}  // namespace norvane::service
