#pragma once
// Running the service installer: started with an argument list (never
// through a shell), its output collected while it runs, its wait bounded.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/service-ipc/installer.hpp"

namespace norvane::service {

// The installer asks the user for administrator rights: allow for that.
inline constexpr std::chrono::minutes kInstallerTimeLimit{10};

// Runs the installer and reads its verdict; an installer that a user other
// than root can change (the file or a folder above it) is refused unrun.
// Blocks: from a task, call it through run_blocking.
std::expected<void, service_ipc::InstallerError> launch_service_installer(
    const std::filesystem::path& installer, const std::vector<service_ipc::CoreInstallEntry>& cores,
    bool core_only, const std::string& prompt,
    std::chrono::steady_clock::duration limit = kInstallerTimeLimit);

}  // namespace norvane::service
