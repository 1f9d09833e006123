/*
 * Carries out the tray's own items as coroutines: switching a node, restarting the core and
 * opening a log. Each action first takes a private copy of the call table from calls(), where
 * unset entries are filled with the running program's parts, and works from that copy to its end.
 * The switch and the restart return nothing, so their failures go to the log, and for the restart
 * also to the page as a notice. The log actions hand their failure back to the caller and share
 * one last step, which copies the log and opens the copy.
 */
#include "src/app/tray_actions.hpp"

#include <mutex>

#include "libs/codec/outside_text.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/logging/log.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/service/service_mode.hpp"
#include "src/core/tray/tray.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/platform/desktop_open.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/dirs/log_files.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::app {

namespace {

// Guards g_calls, which is written by set_tray_action_calls and read by calls().
std::mutex g_calls_mutex;
TrayActionCalls g_calls;

// Fills the gaps in the copy and not in g_calls, so an entry left unset stays unset there. The
// lock covers just the copying, and no action holds it while it awaits.
TrayActionCalls calls() {
    TrayActionCalls c;
    {
        std::lock_guard lock(g_calls_mutex);
        c = g_calls;
    }
    if (!c.request_select_node) {
        c.request_select_node = [](std::string group, std::string node) -> runtime::Task<Status> {
            // Looked up on every try: a retry may meet a new controller.
            auto app = handle::app_handle_if_set();
            // With no app or no controller in its state, the pointer is null and the switch ends
            // as an ordinary failure, which the caller logs and retries.
            auto mihomo = app ? app->state<controller::Mihomo>() : nullptr;
            if (!mihomo) co_return fail("the core controller is not available");
            auto selected = co_await mihomo->request_select_node(std::move(group), std::move(node));
            if (!selected) co_return fail(selected.error().to_failure());
            co_return Status{};
        };
    }
    if (!c.record_node_choice) c.record_node_choice = &feat::record_node_choice;
    if (!c.update_tray_menu) c.update_tray_menu = [] { return tray::update_tray_menu(); };
    if (!c.restart_core) c.restart_core = [] { return manager::core_manager()->restart_core_exclusive(); };
    if (!c.running_mode) c.running_mode = [] { return manager::core_manager()->running_mode(); };
    if (!c.fetch_service_core_log) {
        c.fetch_service_core_log = []() -> runtime::Task<Result<std::vector<std::uint8_t>>> {
            auto mode = service::service_mode();
            if (!mode) co_return fail("service mode is not installed");
            co_return co_await mode->core_log_snapshot();
        };
    }
    if (!c.open_path)
        c.open_path = [](const std::filesystem::path& p) { return platform::open_with_desktop(p); };
    return c;
}

// Takes `c` by reference, which holds because both callers await this task while their own copy is
// still alive. The file copy and the opening go through run_blocking, since both may block.
runtime::Task<Status> open_snapshot_of(const TrayActionCalls& c, std::filesystem::path log) {
    auto snapshot = co_await runtime::run_blocking([log] { return dirs::log_snapshot_path(log); });
    if (!snapshot) co_return fail(std::move(snapshot.error()));
    co_return co_await runtime::run_blocking([open = c.open_path, s = *snapshot] { return open(s); });
}

}  // namespace

// Replaces the whole table, so passing {} brings back the defaults. An action already under way
// keeps the copy it started with.
void set_tray_action_calls(TrayActionCalls c) {
    std::lock_guard lock(g_calls_mutex);
    g_calls = std::move(c);
}

// Tries the core at most twice. If it refuses and then accepts, the log gets an error line and an
// info line, the choice is recorded and the menu rebuilt, but no page refresh is announced.
runtime::Task<void> switch_tray_node(std::string group, std::string node) {
    TrayActionCalls c = calls();
    // The choice is kept in the current profile: refused before the core
    // runs it when "profiles.yaml" cannot keep it.
    if ((co_await config::Config::profiles()).latest()->current) {
        // Reached only with a current profile. Without one there is no file to protect, and the
        // core is asked straight away.
        if (auto savable = co_await config::check_document_save(config::StoredDocument::Profiles); !savable) {
            NV_LOG_ERROR(Tray, "切换代理失败: {}", savable.error().render());
            co_return;
        }
    }
    // Recording waits for the core's consent, so a refused node is never written to the profile.
    // The names are passed as copies because the record, and perhaps the retry, need them again.
    // The menu's result is dropped: a failed rebuild does not undo the switch.
    if (auto first = co_await c.request_select_node(group, node); first) {
        co_await c.record_node_choice(group, node);
        notify::announce_frontend_refresh(notify::RefreshKind::Proxy);
        (void)co_await c.update_tray_menu();
        co_return;
    } else {
        NV_LOG_ERROR(Tray, "切换代理失败: {}", first.error().render());
    }
    // A second refusal ends here, with nothing recorded and the menu left as it was.
    if (auto retry = co_await c.request_select_node(group, node); !retry) {
        NV_LOG_ERROR(Tray, "代理切换最终失败: {}", retry.error().render());
        co_return;
    }
    // The names are a subscription's.
    NV_LOG_INFO(Tray, "代理切换回退成功: {} -> {}", codec::outside(group), codec::outside(node));
    co_await c.record_node_choice(group, node);
    (void)co_await c.update_tray_menu();
}

runtime::Task<void> restart_core_from_tray() {
    TrayActionCalls c = calls();
    // On failure the same rendered text goes to the page and to the log, and the return keeps the
    // refresh from being announced for a core that did not restart.
    if (auto restarted = co_await c.restart_core(); !restarted) {
        const std::string message = restarted.error().render();
        notify::post_notice(notify::NoticeStatus::SetConfigError, message);
        NV_LOG_ERROR(Core, "restart core failed: {}", message);
        co_return;
    }
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
}

runtime::Task<Status> open_app_log() {
    TrayActionCalls c = calls();
    auto log = dirs::app_log_path();
    if (!log) co_return fail(std::move(log.error()));
    co_return co_await open_snapshot_of(c, *log);
}

runtime::Task<Status> open_core_log() {
    TrayActionCalls c = calls();
    std::filesystem::path log;
    if (c.running_mode() == runstate::RunningMode::Service) {
        auto folder = dirs::service_log_dir();
        if (!folder) co_return fail(std::move(folder.error()));
        log = *folder / "service_latest.log";
        // Fetched before the folder or file is touched, so a failed fetch leaves the previous copy
        // intact.
        auto bytes = co_await c.fetch_service_core_log();
        if (!bytes) co_return fail(std::move(bytes.error()));
        std::error_code ec;
        // Uses the overload that reports through `ec` instead of throwing. The flow goes on to the
        // write either way, and a failure there is what the caller gets.
        std::filesystem::create_directories(*folder, ec);
        // The fetched copy replaces what an earlier fetch left there.
        if (auto written = co_await files::write_file_atomic(
                log, std::string(bytes->begin(), bytes->end()),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            !written)
            co_return written;
    } else {
        auto latest = dirs::core_latest_log_path();
        if (!latest) co_return fail(std::move(latest.error()));
        log = *latest;
    }
    co_return co_await open_snapshot_of(c, log);
}

}  // namespace norvane::app
