#pragma once
// The service installer's command line and how its verdict is read from
// its output. Running it is the program's side (src/core/service).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/service-ipc/protocol.hpp"

namespace norvane::service_ipc {

inline constexpr std::string_view kInstallerFailureMarker = "QUORVEL_INSTALLATION_FAILURE_V1=";

struct CoreInstallEntry {
    std::string file_name;
    std::string path;
};

// "--prepare-install", ["--core-only"], "--prompt" <prompt>, then "--core"
// <file name> <path> for each entry: one argument each, never through a shell.
std::vector<std::string> installer_arguments(const std::vector<CoreInstallEntry>& cores, bool core_only,
                                             std::string_view prompt);

// Why an installation failed: the installer's verification report when its
// output carried one, and the failure to show in any case.
struct InstallerError {
    Failure failure;
    std::optional<InstallationVerificationError> verification;
};

// The first marker line whose rest is one JSON record; nothing when no line gives one.
std::optional<InstallationVerificationError> find_installer_verdict(std::string_view output);

// The verdict of a finished installer: success on exit code 0, else the
// verification report of its output, else "service installation failed: {} {}"
// with its standard output and standard error (invalid UTF-8 replaced).
std::expected<void, InstallerError> installer_outcome(int exit_code, std::string_view stdout_text,
                                                      std::string_view stderr_text);

}  // namespace norvane::service_ipc
