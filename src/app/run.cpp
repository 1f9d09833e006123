#include "src/app/run.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "libs/logging/logger.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/service-ipc/transport.hpp"
#include "libs/shell/gtk/gtk_services.hpp"
#include "src/app/app_context.hpp"
#include "src/app/desktop.hpp"
#include "src/app/init/interrupted_writes.hpp"
#include "src/app/plugins.hpp"
#include "src/app/quit.hpp"
#include "src/app/service_mode_setup.hpp"
#include "src/app/setup.hpp"
#include "src/app/startup_failure.hpp"
#include "src/bindings/frontend_bindings.hpp"
#include "src/core/backup/restore.hpp"
#include "src/core/backup/staging.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/owner_identity/owner_repair.hpp"
#include "src/core/service/registration_systemd.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/server/state.hpp"
#include "src/utils/singleton/singleton.hpp"

namespace norvane::app {

namespace {

void write_stderr(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

Result<singleton::SingletonOutcome> decide_single_instance() {
    try {
        return runtime::global().block_on(singleton::acquire_singleton_instance());
    } catch (const std::exception& e) {
        return fail(fmt::format("single-instance check faulted: {}", e.what()));
    }
}

// Bounded, so that a core that does not stop never keeps the program from
// ending; the bound leaves the core its time to end on SIGTERM and then its
// kill. A core still running when the program ends gets SIGTERM from the
// system (its parent-death signal).
void stop_core_on_exit() {
    const auto limit = manager::core_manager()->options().stop_wait + std::chrono::seconds(5);
    if (auto stopped = manager::stop_program_core_blocking(limit); !stopped)
        NV_LOG_ERROR(Core, "failed to stop the core on exit: {}", stopped.error().render());
}

// The orderly end is done (core stopped, system proxy released, "exited"
// logged). Work still running on the runtime's threads, such as a bounded
// cleanup that was abandoned, must not meet the process-wide objects being
// destroyed: the process ends here, once its logs are written.
[[noreturn]] void end_process(int code) {
    logging::flush_logger();
    std::fflush(nullptr);
    std::_Exit(code);
}

// A lost display ends the program from inside the toolkit, where the loop can
// never return: the session-end clean-up waits 3 s for the core, and the
// system proxy's release, the rest of the core's end (up to 5 s on SIGTERM,
// then its kill) and the logs get the rest.
constexpr std::chrono::milliseconds kLostDisplayEndLimit{8000};

}  // namespace

shell::GtkBackendOptions desktop_shell_options() {
    shell::GtkBackendOptions options;
    if (auto home = dirs::app_home_dir()) {
        options.data_dir = *home / "webview";
        options.cache_dir = *home / "webview" / "cache";
    }
    const char* console = std::getenv("NORVANE_WEBVIEW_CONSOLE");
    options.forward_console = console && std::string_view(console) == "1";
    return options;
}

int run() {
    // 1. The home folder must be this user's own, with nothing of another
    //    account in it, before anything in it is read or written: its
    //    settings name a script to run and its logs are appended to. A
    //    folder that cannot be made so ends the start, without a log file.
    if (auto owned = owner_identity::ensure_app_data_root_owner(); !owned) {
        return report_refused_data_folder(
            fmt::format("应用数据目录所有权修复失败: {}", owned.error().render()));
    }

    // 2. One instance per user: a second start leaves the first running.
    auto instance = decide_single_instance();
    if (!instance && singleton::is_handover_refusal(instance.error())) {
        // The first instance runs on; nothing here needs a dialog and a click.
        write_stderr(fmt::format("[quorvel] {}\n", instance.error().render()));
        NV_LOG_ERROR(Setup, "{}", instance.error().render());
        return 1;
    }
    if (!instance) return report_startup_failure(instance.error());
    if (*instance == singleton::SingletonOutcome::Secondary) return 0;

    // A restore cut off by a kill is undone or finished before any document
    // is read; only the one running instance may touch it. Then what other
    // cut-off writes left goes, measured against the restored profiles list,
    // and so do the staging folders and unfinished copies of cut-off backups.
    if (auto home = dirs::app_home_dir()) {
        backup::recover_interrupted_restores(*home);
        runtime::global().block_on(init::remove_interrupted_write_leftovers(*home));
        backup::remove_abandoned_backup_files(*home);
    }

    // The privileged service's client settings, in force before any service call.
    service_ipc::set_ipc_config(
        service_ipc::IpcConfig{std::chrono::seconds(1), 20, std::chrono::milliseconds(500)});
    install_service_mode();

    // 3-5. Plugins, the application's command dispatcher, setup hook.
    set_desktop_services_installer([](shell::App& app) {
        app.set_notifications(shell::make_gtk_notifications("Norvane"));
        app.set_global_shortcuts(shell::make_gtk_shortcuts());
        if (auto home = dirs::app_home_dir()) app.set_tray(shell::make_gtk_tray("Norvane", *home / "tray"));
    });
    shell::Builder builder = register_plugins(shell::Builder());
    // The binding set describes the commands and types the page may use; the
    // shell's handler owns it and passes every call to the dispatcher. A
    // table entry it cannot describe is a build fault, reported, not fatal.
    auto bindings = std::make_shared<const bindings::BuiltBindings>(
        bindings::build_frontend_bindings(ipc::app_commands()));
    for (const auto& error : bindings->errors) NV_LOG_ERROR(Setup, "front-end bindings: {}", error);
    builder.command_handler(
        [bindings](shell::CommandRequest& request) { return ipc::dispatch_app_command(request); });
    builder.setup(&setup_app);
    // Step 9 and the process's end, for the end in which the loop never
    // returns: the display connection is gone.
    builder.lost_display_end(shell::LostDisplayEnd{[](int code) {
                                                       stop_core_on_exit();
                                                       end_process(code);
                                                   },
                                                   kLostDisplayEndLimit});

    // 6. The built-in settings, on a thread with a large stack.
    auto context = create_app_context_on_thread();
    if (!context) {
        const ThreadFault& fault = context.error();
        if (!fault.started) {
            write_stderr(fmt::format("[quorvel] unable to create thread with 8MiB stack: {}\n", fault.what));
        } else {
            write_stderr(fmt::format(
                "[quorvel] the generated application context failed during creation: {}\n", fault.what));
        }
        return 101;
    }

    // 7. Build the shell; the setup hook runs inside.
    auto app = builder.build(shell::make_gtk_backend(desktop_shell_options()), std::move(*context));
    if (!app) {
        NV_LOG_ERROR(Setup, "Failed to build the application: {}", app.error().render());
        return 1;
    }

    // 8. The event loop owns the main thread from here on.
    int code = (*app)->run(&handle_run_event);

    // 9. The core does not outlive the program.
    stop_core_on_exit();
    return code;
}

int program_main() {
    // Everything the program and its core create (settings with proxy
    // passwords, logs, sockets, caches) is the user's alone, whatever umask
    // the session handed down.
    ::umask(077);
    platform::keep_freed_memory_for_reuse();
    // A system or session bus that never answers would stop the window and the core.
    service::set_aside_silent_system_bus(std::chrono::seconds(5));
    service::set_aside_silent_session_bus(std::chrono::seconds(5));
    std::shared_ptr<runtime::Runtime> runtime;
    try {
        runtime = std::make_shared<runtime::Runtime>(
            runtime::RuntimeSettings::for_processors(std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        write_stderr(fmt::format("[quorvel] failed to build the task runtime: {}\n", e.what()));
        return 101;
    }
    if (auto registered = runtime::register_runtime(runtime); !registered) {
        write_stderr(fmt::format("[quorvel] {}\n", registered.error().render()));
        return 101;
    }
    end_process(run());
}

}  // namespace norvane::app
