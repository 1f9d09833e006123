/*
 * Turns the shell's run events into an orderly end of the program. A request to exit without a
 * code is held back and runs the quit, which may still be cancelled when the core does not stop; a
 * loop that ends without a quit gets a time-limited clean-up on a separate thread instead. The
 * process-wide exiting flag links the two: the quit sets it, and the final exit event skips its
 * own clean-up when it finds it set. Everything outside is reached through replaceable hooks, and
 * a restart borrows the quit's core stop.
 */
#include "src/app/quit.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/controller/mihomo.hpp"
#include "libs/controller/ws_registry.hpp"
#include "libs/draft/async_mutex.hpp"
#include "libs/logging/log.hpp"
#include "libs/logging/logger.hpp"
#include "libs/runtime/installed.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/window.hpp"
#include "src/app/config_start.hpp"
#include "src/app/lightweight_mode.hpp"
#include "src/app/setup.hpp"
#include "src/app/window_state.hpp"
#include "src/config/config.hpp"
#include "src/core/lightweight/lightweight_state.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/sysopt/controller.hpp"
#include "src/feat/proxy/restart.hpp"
#include "src/utils/server/server.hpp"
#include "src/utils/server/state.hpp"

namespace norvane::app {

namespace asio = boost::asio;

namespace {

runtime::Installed<QuitHooks> g_hooks;
// Held for a whole quit, including its waits, so that setting and clearing the exiting flag cannot
// interleave between two quits.
draft::AsyncMutex g_quit_gate;

// Returns a copy with the unset members filled in, so callers can call these five without
// checking. The focus refresh gets no default and has to be tested before use. Defaults look up
// the app when they are called, not when the hooks are fetched.
QuitHooks hooks() {
    QuitHooks h = g_hooks.get();
    // With no stop installed the answer is success, so a quit without a core still counts the core
    // as stopped.
    if (!h.stop_core) h.stop_core = []() -> runtime::Task<Status> { co_return Status{}; };
    if (!h.close_controller_streams) {
        h.close_controller_streams = [] {
            auto app = handle::app_handle_if_set();
            if (!app) return;
            if (auto mihomo = app->state<controller::Mihomo>()) controller::clear_all_ws_connections(*mihomo);
        };
    }
    if (!h.save_all_configs) h.save_all_configs = [] { return config::save_all_configs(); };
    if (!h.shutdown_embedded_server) h.shutdown_embedded_server = [] { server::shutdown_embedded_server(); };
    if (!h.exit_app) {
        h.exit_app = [](int code) {
            if (auto app = handle::app_handle_if_set()) {
                app->exit(code);
            } else {
                NV_LOG_ERROR(System, "App handle not initialized");
            }
        };
    }
    return h;
}

// The flush comes after the last line so that it is written out before the process ends.
void log_exited() {
    NV_LOG_INFO(System, "Application exited");
    logging::flush_logger();
}

}  // namespace

void set_quit_hooks(QuitHooks h) {
    g_hooks.set(std::move(h));
}

// Stops the core and reports the result without ending anything itself; the quit and the restart
// decide from the report. The configuration is not saved here, as the quit does that beforehand.
runtime::Task<ExitCleanupReport> interactive_exit_cleanup() {
    NV_LOG_DEBUG(System, "Stopping core for interactive quit or restart");
    ExitCleanupReport report;
    // The temporary copy of the hooks lives until the whole expression ends, across the suspension
    // too, so a stop coroutine that reads its lambda's captures still finds them.
    if (auto stopped = co_await hooks().stop_core(); !stopped) {
        std::string text = stopped.error().render();
        NV_LOG_WARN(Window,
                    "Controlled core stop failed; interactive quit or restart must remain cancelled: {}",
                    text);
        report.failure = std::move(text);
    } else {
        report.core_stopped = true;
    }
    report.all_successful = report.core_stopped;
    NV_LOG_INFO(System, "Interactive cleanup complete - core stopped: {}, all cleanup successful: {}",
                report.core_stopped, report.all_successful);
    co_return report;
}

runtime::Task<void> quit_app() {
    // A second request waits here; by then the first has either ended the
    // loop (the flag is still set) or been cancelled.
    auto turn = co_await g_quit_gate.lock();
    if (notify::is_exiting()) co_return;
    // Copied once, so the whole quit works with one set of hooks even if another is installed
    // meanwhile.
    QuitHooks h = hooks();
    NV_LOG_DEBUG(System, "启动退出流程");
    // Set before the first wait, so that window and exit events arriving during the quit already
    // see it.
    notify::set_exiting(true);
    co_await h.save_all_configs();
    ExitCleanupReport report = co_await interactive_exit_cleanup();
    int code = report.core_stopped ? 0 : 1;
    NV_LOG_INFO(System, "资源清理完成，退出代码: {}", code);
    // A failed stop calls the quit off. Clearing the flag lets a later attempt run, and the
    // streams and the embedded server are still up because they are closed only below. The code 1
    // logged above is then never passed to the shell; this route exits with 0.
    if (!report.all_successful) {
        notify::set_exiting(false);
        notify::send_notice(notify::NoticeStatus::AppQuitCoreStopFailed, report.failure.value_or(""));
        co_return;
    }
    h.close_controller_streams();
    h.shutdown_embedded_server();
    // Comes last, since the streams and the server have to be down before the loop is asked to
    // end. The flag stays set, which keeps the final exit event from stopping the core a second
    // time.
    h.exit_app(code);
}

void install_restart_hooks(std::function<Status()> restart_process) {
    feat::RestartHooks restart;
    restart.interactive_exit_cleanup = []() -> runtime::Task<feat::ExitCleanup> {
        ExitCleanupReport report = co_await interactive_exit_cleanup();
        // Streams are closed only after a successful stop; a cancelled restart leaves the pages
        // connected.
        if (report.all_successful) hooks().close_controller_streams();
        co_return feat::ExitCleanup{report.core_stopped, report.all_successful, std::move(report.failure)};
    };
    restart.shutdown_embedded_server = [] { hooks().shutdown_embedded_server(); };
    restart.restart_process = [restart_process = std::move(restart_process)] {
        // Flushed first, because a successful replacement may not return here to write pending log
        // lines.
        logging::flush_logger();
        Status restarted = restart_process();
        if (restarted) return;
        NV_LOG_ERROR(System, "restart failed, the program ends instead: {}", restarted.error().render());
        hooks().exit_app(1);
    };
    feat::set_restart_hooks(std::move(restart));
}

// Best effort: it closes the streams, then tries the core stop under a limit, and reports any
// outcome instead of failing. Configuration and embedded server are left alone.
runtime::Task<ExitCleanupReport> session_ending_cleanup() {
    NV_LOG_INFO(System, "Starting bounded session-ending best-effort cleanup");
    QuitHooks h = hooks();
    auto limit = h.session_stop_limit;
    // The hooks are passed by value and the lambda captures nothing, so the coroutine owns what it
    // needs even if it runs on after the limit.
    auto cleanup = [](QuitHooks h) -> runtime::Task<bool> {
        h.close_controller_streams();
        if (auto stopped = co_await h.stop_core(); !stopped) {
            NV_LOG_WARN(
                Window,
                "Session-ending best-effort core stop failed; OS or session exit is already in progress: {}",
                stopped.error().render());
            co_return false;
        }
        co_return true;
    };
    // The limit ends this wait, also while the stop waits for a desktop call;
    // the stop is not cut off halfway (it holds the system proxy's locks) but
    // ends by itself.
    auto outcome = co_await runtime::run_within(cleanup(h), limit);
    ExitCleanupReport report;
    if (!outcome) {
        // Whole seconds are logged, rounded down: 2000 ms reads as 2, and 100 ms as 0.
        NV_LOG_WARN(
            Window,
            "Session-ending best-effort core stop timed out after {} seconds; OS or session exit is already "
            "in progress",
            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    } else {
        report.core_stopped = *outcome;
    }
    report.all_successful = report.core_stopped;
    NV_LOG_INFO(System,
                "Session-ending best-effort cleanup finished - core stopped: {}, all cleanup successful: {}",
                report.core_stopped, report.all_successful);
    co_return report;
}

// Blocks the calling thread for at most the wait limit. A failure means that the clean-up's
// outcome is unknown, not that the core is still running.
Result<ExitCleanupReport> run_session_ending_cleanup() {
    // Shared with the worker, which is detached and may set its result after this function has
    // given up and returned.
    auto promise = std::make_shared<std::promise<Result<ExitCleanupReport>>>();
    auto answer = promise->get_future();
    auto wait_limit = hooks().session_wait_limit;
    try {
        std::thread worker([promise] {
            // Linux allows 15 characters besides the terminator, and this name uses all of them; a
            // longer one would be refused.
            pthread_setname_np(pthread_self(), "quorvel-session");
            try {
                asio::io_context context(1);
                asio::co_spawn(
                    context,
                    [promise]() -> runtime::Task<void> {
                        ExitCleanupReport report = co_await session_ending_cleanup();
                        promise->set_value(report);
                    },
                    asio::detached);
                context.run();
            } catch (const std::exception& e) {
                // The result may already be set when the exception arrives. Setting it twice
                // throws, and that must not escape the thread, where it would terminate the
                // process.
                try {
                    promise->set_value(
                        fail(Failure("failed to build the cleanup runtime", Failure(e.what()))));
                } catch (const std::future_error&) {
                }
            }
        });
        worker.detach();
    } catch (const std::system_error& e) {
        return fail(Failure("failed to spawn the cleanup thread", Failure(e.what())));
    }
    // By default 3000 ms against 2000 ms for the core stop, so a slow stop normally ends in a
    // report and this limit catches only a stuck thread.
    if (answer.wait_for(wait_limit) != std::future_status::ready)
        return fail(fmt::format("still running after {} ms", wait_limit.count()));
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return fail("cleanup thread ended without a result");
    }
}

void handle_run_event(shell::App& app, shell::RunEvent& event) {
    using Kind = shell::RunEvent::Kind;
    switch (event.kind()) {
        case Kind::ExitRequested:
            // Checked before the exit code, so in lightweight mode even a request that carries a
            // code is held back unless a quit is under way.
            if (lightweight::is_in_lightweight_mode() && !notify::is_exiting()) {
                // The tray keeps the program going without a window.
                event.prevent_default();
                return;
            }
            // A code marks an exit already decided, such as the quit's own; holding it back would
            // start the quit again.
            if (event.exit_code()) return;
            event.prevent_default();
            // A quit is already running and will ask for the exit itself; this request is only
            // held back.
            if (notify::is_exiting()) return;
            runtime::global().block_on(quit_app());
            return;
        case Kind::Window: {
            if (event.window_label() != kMainWindowLabel) return;
            if (event.window_event() == shell::WindowEventKind::CloseRequested) {
                // Saved while the window is still visible and in place, before it is hidden or
                // closed.
                if (auto window = app.get_window(kMainWindowLabel)) save_window_state(*window);
                if (notify::is_exiting()) return;
                // Closing the frame hides the window; the tray brings it back.
                event.prevent_default();
                if (auto window = app.get_window(kMainWindowLabel)) (void)window->hide();
                on_lightweight_close_requested();
            } else if (event.window_event() == shell::WindowEventKind::Focused) {
                if (event.focused()) on_lightweight_focus();
                // Queued in the order of the changes: racing tasks could grab
                // the keys again after the window lost the focus.
                if (auto refresh = hooks().refresh_hotkeys_on_focus) refresh(event.focused());
            }
            return;
        }
        case Kind::Ready:
        case Kind::Resumed:
            // Starting the core and its services during a quit would undo the clean-up, so a late
            // readiness event is dropped.
            if (notify::is_exiting()) return;
            NV_LOG_INFO(System, "应用就绪");
            server::mark_app_ready();
            // Start-up script, geo data, runtime configuration, core and background services.
            spawn_config_start();
            return;
        case Kind::Exit:
            if (auto window = app.get_window(kMainWindowLabel)) save_window_state(*window);
            // No quit ran, so this is the last chance to stop the core. The result only goes to
            // the log, since the exit can no longer be held back.
            if (!notify::is_exiting()) {
                notify::set_exiting(true);
                auto report = run_session_ending_cleanup();
                if (!report) {
                    NV_LOG_WARN(System, "Session-ending cleanup abandoned; exiting without it: {}",
                                report.error().render());
                } else {
                    NV_LOG_INFO(
                        System,
                        "Unpreventable session-ending best-effort cleanup returned - core stopped: {}, all "
                        "cleanup successful: {}",
                        report->core_stopped, report->all_successful);
                }
            }
            // A system proxy this process set must not outlive it.
            runtime::global().block_on(sysopt::release_system_proxy_on_quit());
            log_exited();
            return;
    }
}

}  // namespace norvane::app
