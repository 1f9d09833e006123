/*
 * Runs the service's installer and uninstaller with root rights, after an lstat walk has shown
 * that root alone controls the program and the folders above it. service_action_steps packs two
 * local functions into four closures: install, reinstall and forced reinstall share install_step,
 * which hands over to launch_service_installer, while uninstall checks and runs its program here.
 * Both ways build their command with elevated_command. The closures keep only the two folder
 * lookups, which are called afresh each time a step runs.
 */
#include "src/core/service/elevated_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "libs/i18n/i18n.hpp"
#include "libs/logging/log.hpp"
#include "src/core/service/installer.hpp"

namespace norvane::service {

namespace fs = std::filesystem;

// Walks from the file up to the root folder and stops at the first part that fails. lstat does not
// follow links, so a link in place of the file is refused as not regular, and a link among the
// folders is refused too, because Linux gives links mode 0777 and they are no sticky folders.
Status check_root_controlled(const fs::path& file) {
    std::error_code ec;
    auto path = fs::absolute(file, ec);
    if (ec)
        return fail(Failure(fmt::format("cannot inspect {}", file.string()), Failure::from_error_code(ec)));
    bool first = true;
    for (fs::path p = path;; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            return fail(Failure(fmt::format("cannot inspect {}", p.string()), Failure::from_errno(errno)));
        if (first && !S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", p.string()));
        // In a sticky folder others may add entries but cannot rename or delete root's. So a
        // root-owned folder with mode 1777 passes, while one with 0775 fails on its group write
        // bit; the file itself never gets this exception.
        bool sticky_folder = !first && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder;
        if (st.st_uid != 0 || open_to_others)
            return fail(fmt::format("{} can be changed by a user other than root; refusing to run {}",
                                    p.string(), path.string()));
        first = false;
        // Tested after the checks, so the root folder is inspected as well; its parent is itself,
        // and the walk would not end without this.
        if (p == p.root_path() || !p.has_parent_path() || p.parent_path() == p) break;
    }
    return {};
}

Result<fs::path> companion_program(const fs::path& folder, std::string_view name) {
    auto path = folder / name;
    if (auto ok = check_root_controlled(path); !ok) return std::unexpected(std::move(ok.error()));
    return path;
}

platform::ProcessCommand elevated_command(const fs::path& program, std::vector<std::string> args) {
    platform::ProcessCommand command;
    // The effective user decides, since that is whose rights the child gets. Otherwise pkexec
    // becomes the program and the real one its first argument, ahead of the others.
    if (::geteuid() == 0) {
        command.program = program.string();
        command.args = std::move(args);
    } else {
        command.program = std::string(kElevationProgram);
        command.args.push_back(program.string());
        for (auto& a : args) command.args.push_back(std::move(a));
    }
    return command;
}

namespace {

InstallStepResult install_step(const std::function<Result<fs::path>()>& resources,
                               const std::function<Result<fs::path>()>& core_dir) {
    // For failures before the installer has run: there is no verification report to pass on.
    auto plain = [](Failure failure) {
        return std::unexpected(service_ipc::InstallerError{std::move(failure), std::nullopt});
    };
    auto folder = resources();
    if (!folder) return plain(std::move(folder.error()));
    // launch_service_installer checks that only root can change it.
    fs::path installer = *folder / kInstallerName;
    auto cores = core_dir();
    if (!cores) return plain(Failure("failed to locate the current executable", std::move(cores.error())));
    std::vector<service_ipc::CoreInstallEntry> entries;
    for (std::string_view name : {"pallow-mihomo", "pallow-mihomo-alpha"})
        entries.push_back({std::string(name), (*cores / name).string()});
    return launch_service_installer(installer, entries, false,
                                    i18n::translate("service.adminInstallPrompt"));
}

Status uninstall_step(const std::function<Result<fs::path>()>& resources) {
    NV_LOG_INFO(Service, "uninstall service");
    auto folder = resources();
    if (!folder) return fail(std::move(folder.error()));
    auto path = *folder / kUninstallerName;
    std::error_code ec;
    if (!fs::exists(path, ec)) return fail(fmt::format("uninstaller not found: {}", path.string()));
    // The existence test above only gives a missing uninstaller its own message; this check
    // decides whether it may run.
    auto checked = companion_program(*folder, kUninstallerName);
    if (!checked) return fail(std::move(checked.error()));
    auto run = platform::run_bounded_process(elevated_command(*checked, {}), kInstallerTimeLimit);
    if (!run) return fail(std::move(run.error()));
    // A refused prompt, a signal or a time-out leaves no success code.
    int code = run->timed_out ? -1 : run->exit_code.value_or(-1);
    if (code != 0) return fail(fmt::format("failed to uninstall service with status {}", code));
    return {};
}

}  // namespace

ServiceActionSteps service_action_steps(std::function<Result<fs::path>()> resources,
                                        std::function<Result<fs::path>()> core_dir) {
    ServiceActionSteps steps;
    // Both lookups are captured by copy, because the steps outlive this call.
    steps.install = [resources, core_dir] { return install_step(resources, core_dir); };
    steps.reinstall = [resources, core_dir] {
        NV_LOG_INFO(Service, "reinstall service");
        return install_step(resources, core_dir);
    };
    steps.force_reinstall = [resources, core_dir]() -> InstallStepResult {
        NV_LOG_INFO(Service, "用户请求强制重装服务");
        auto r = install_step(resources, core_dir);
        if (!r) NV_LOG_ERROR(Service, "强制重装服务失败: {}", r.error().failure.render());
        return r;
    };
    steps.uninstall = [resources] { return uninstall_step(resources); };
    return steps;
}

}  // namespace norvane::service
