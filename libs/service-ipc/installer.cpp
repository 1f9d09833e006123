/*
 * Builds the installer's argument list and turns its exit code and captured output into success or
 * an InstallerError. The output is searched line by line for a marked verification record, and the
 * raw output is shown only when none is found.
 */
#include "libs/service-ipc/installer.hpp"

#include <fmt/format.h>

#include "libs/codec/text.hpp"

namespace norvane::service_ipc {

std::vector<std::string> installer_arguments(const std::vector<CoreInstallEntry>& cores, bool core_only,
                                             std::string_view prompt) {
    std::vector<std::string> args{"--prepare-install"};
    if (core_only) args.emplace_back("--core-only");
    args.emplace_back("--prompt");
    args.emplace_back(prompt);
    for (const auto& core : cores) {
        args.emplace_back("--core");
        args.push_back(core.file_name);
        args.push_back(core.path);
    }
    return args;
}

std::optional<InstallationVerificationError> find_installer_verdict(std::string_view output) {
    std::size_t start = 0;
    // The last line counts even without a newline at its end; empty output skips the loop.
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        std::string_view line =
            output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.starts_with(kInstallerFailureMarker)) {
            // A marked line that does not parse is passed over, so a later valid one can still be
            // found.
            if (auto v = parse_installation_verification_error(line.substr(kInstallerFailureMarker.size())))
                return *v;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::expected<void, InstallerError> installer_outcome(int exit_code, std::string_view stdout_text,
                                                      std::string_view stderr_text) {
    // The exit code decides first: on 0 the output is not searched, even if it holds a marker.
    if (exit_code == 0) return {};
    // Only standard output is searched. Braced initialisers are evaluated from left to right, so
    // the text is made from the verdict before the verdict is moved away.
    if (auto verdict = find_installer_verdict(stdout_text))
        return std::unexpected(InstallerError{Failure(display_text(*verdict)), std::move(*verdict)});
    return std::unexpected(
        InstallerError{Failure(fmt::format("service installation failed: {} {}",
                                           codec::utf8_lossy(stdout_text), codec::utf8_lossy(stderr_text))),
                       std::nullopt});
}

}  // namespace norvane::service_ipc
