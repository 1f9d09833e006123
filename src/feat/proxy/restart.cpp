/*
 * Runs the restart as a fixed sequence: mark the application as exiting, save, clean up, then
 * either shut the server down and replace the process, or take the mark back and post a notice.
 * The steps that belong to other subsystems come from installed hooks.
 */
#include "src/feat/proxy/restart.hpp"

#include <mutex>

#include "libs/logging/log.hpp"
#include "libs/runtime/installed.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::feat {

namespace {

runtime::Installed<RestartHooks> g_hooks;

// Fills each empty hook with a default, so callers can invoke all three without checking. The
// default cleanup reports may_continue as false, which leads to the cancelled path.
RestartHooks hooks() {
    RestartHooks h = g_hooks.get();
    if (!h.interactive_exit_cleanup) {
        h.interactive_exit_cleanup = []() -> runtime::Task<ExitCleanup> {
            co_return ExitCleanup{false, false, "the core cannot be stopped in a controlled way yet"};
        };
    }
    if (!h.shutdown_embedded_server) h.shutdown_embedded_server = [] {};
    if (!h.restart_process) h.restart_process = [] {};
    return h;
}

}  // namespace

void set_restart_hooks(RestartHooks h) {
    g_hooks.set(std::move(h));
}

runtime::Task<void> restart_application() {
    NV_LOG_DEBUG(System, "启动重启应用流程");
    notify::set_exiting(true);
    co_await config::save_all_configs();
    RestartHooks h = hooks();
    ExitCleanup cleanup = co_await h.interactive_exit_cleanup();
    NV_LOG_INFO(System, "资源清理完成，退出代码: {}", cleanup.succeeded ? 0 : 1);
    // may_continue alone decides; `succeeded` is only logged.
    if (cleanup.may_continue) {
        h.shutdown_embedded_server();
        h.restart_process();
        co_return;
    }
    notify::set_exiting(false);
    notify::post_notice(notify::NoticeStatus::AppRestartCoreStopFailed, cleanup.failure.value_or(""));
}

}  // namespace norvane::feat
