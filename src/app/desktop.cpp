#include "src/app/desktop.hpp"

#include <future>
#include <mutex>

#include "libs/controller/commands.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/logging/log.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/window.hpp"
#include "src/core/hotkey/hotkeys.hpp"
#include "src/core/lightweight/lightweight_state.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/desktop_notification.hpp"
#include "src/core/tray/tray.hpp"
#include "src/feat/profile_switch.hpp"
#include "src/feat/proxy/clash_mode.hpp"
#include "src/feat/proxy/proxy_env.hpp"
#include "src/feat/proxy/restart.hpp"
#include "src/feat/proxy/settings_actions.hpp"
#include "src/utils/results/result_encodings.hpp"
#include "src/app/lightweight_mode.hpp"
#include "src/app/main_window.hpp"
#include "src/app/quit.hpp"
#include "src/app/settings_patch.hpp"
#include "src/app/setup.hpp"
#include "src/app/tray_actions.hpp"
#include "src/platform/desktop_open.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {

namespace {

std::mutex g_installer_mutex;
std::function<void(shell::App&)> g_installer;

}  // namespace

void set_desktop_services_installer(std::function<void(shell::App&)> install) {
    std::lock_guard lock(g_installer_mutex);
    g_installer = std::move(install);
}

void install_desktop_services(shell::App& app) {
    std::lock_guard lock(g_installer_mutex);
    if (g_installer) g_installer(app);
}

runtime::Task<void> toggle_main_window() {
    (void)co_await toggle_main_window_result();
}

namespace {

std::shared_ptr<shell::Window> main_window() {
    auto app = handle::app_handle_if_set();
    return app ? app->get_window(kMainWindowLabel) : nullptr;
}

}  // namespace

bool tun_usable(const notify::RunStateFacts& facts) {
    // A service operation in flight may be replacing the service that TUN needs.
    return facts.is_admin || (facts.service == notify::ServiceHealthKind::Ready && !facts.op_in_flight);
}

bool main_window_away() {
    auto window = main_window();
    return !window || !window->is_visible() || window->is_minimized();
}

bool main_window_active() {
    auto window = main_window();
    return window && window->is_visible() && window->is_focused();
}

void install_desktop_actions() {
    hotkey::HotkeyActions actions;
    actions.toggle_main_window = [] { return toggle_main_window(); };
    actions.change_clash_mode = [](std::string mode) -> runtime::Task<void> {
        if (auto changed = co_await feat::change_clash_mode(mode); !changed)
            NV_LOG_ERROR(Hotkey, "failed to change the outbound mode to {}: {}", mode, changed.error());
    };
    actions.toggle_system_proxy = [] { return feat::toggle_system_proxy(); };
    actions.toggle_tun_mode = [] { return feat::toggle_tun_mode(); };
    actions.quit = [] { return quit_app(); };
    actions.enter_lightweight_mode = []() -> runtime::Task<void> { (void)co_await enter_lightweight_mode(); };
    actions.reactivate_profiles = []() -> runtime::Task<Result<std::optional<std::string>>> {
        auto outcome = co_await manager::core_manager()->update_config_with_force(true);
        if (!outcome) co_return fail(std::move(outcome.error()));
        if (outcome->status == enhance::ValidationOutcome::Status::Valid)
            co_return std::optional<std::string>();
        co_return std::optional<std::string>(ipc::display_validation_outcome(*outcome));
    };
    actions.main_window_active = [] { return main_window_active(); };
    hotkey::set_hotkey_actions(std::move(actions));

    tray::TrayActions menu;
    // The tray's dashboard item shows the window (leaving lightweight mode first).
    menu.toggle_main_window = []() -> runtime::Task<void> {
        if (lightweight::is_in_lightweight_mode()) {
            if (co_await exit_lightweight_mode()) co_return;
        }
        (void)co_await show_main_window();
    };
    menu.change_clash_mode = actions.change_clash_mode;
    menu.toggle_system_proxy = []() -> runtime::Task<void> { (void)co_await feat::toggle_system_proxy(); };
    menu.toggle_tun_mode = []() -> runtime::Task<void> { (void)co_await feat::toggle_tun_mode(); };
    menu.quit = actions.quit;
    menu.switch_profile = [](std::string uid) -> runtime::Task<void> {
        auto switched = co_await feat::switch_current_profile(uid);
        if (!switched) {
            log_failed_step(logging::LogType::Tray, switched.error());
        } else if (switched->status != enhance::ValidationOutcome::Status::Valid) {
            NV_LOG_WARN(Tray, "profile {} was not applied: {}", uid,
                        ipc::display_validation_outcome(*switched));
        }
        (void)co_await tray::update_tray_menu();
    };
    menu.toggle_lightweight_mode = []() -> runtime::Task<void> {
        if (lightweight::is_in_lightweight_mode()) {
            (void)co_await exit_lightweight_mode();
        } else {
            (void)co_await enter_lightweight_mode();
        }
    };
    menu.lightweight = [] { return lightweight::is_in_lightweight_mode(); };
    menu.restart_core = &restart_core_from_tray;
    menu.restart_app = [] { return feat::restart_application(); };
    menu.tun_usable = [] { return tun_usable(manager::core_manager()->run_state().snapshot()); };
    menu.copy_env = []() -> runtime::Task<void> {
        if (auto copied = co_await feat::copy_proxy_env_to_clipboard(); !copied)
            log_failed_step(logging::LogType::Tray, copied.error());
    };
    menu.close_all_connections = []() -> runtime::Task<void> {
        if (auto closed = co_await feat::close_all_connections(); !closed)
            log_failed_step(logging::LogType::Tray, closed.error());
    };
    // The same select-and-record path as the page's, so the choice survives a core restart.
    menu.switch_node = &switch_tray_node;
    menu.open_location = [](std::string item) -> runtime::Task<void> {
        Status opened;
        if (item == "tray_app_log") {
            opened = co_await open_app_log();
        } else if (item == "tray_core_log") {
            opened = co_await open_core_log();
        } else {
            Result<std::filesystem::path> target = fail("unknown location");
            if (item == "tray_conf_dir") target = dirs::app_home_dir();
            if (item == "tray_core_dir") {
                target = platform::current_exe_path();
                if (target) target = target->parent_path();
            }
            if (item == "tray_logs_dir") {
                target = dirs::app_log_path();
                if (target) target = target->parent_path();
            }
            opened =
                target
                    ? co_await runtime::run_blocking([t = *target] { return platform::open_with_desktop(t); })
                    : Status(fail(std::move(target.error())));
        }
        if (!opened) log_failed_step(logging::LogType::Tray, opened.error());
    };
    tray::set_tray_actions(std::move(menu));

    QuitHooks quit;
    quit.stop_core = []() -> runtime::Task<Status> {
        co_return co_await manager::core_manager()->stop_core();
    };
    quit.refresh_hotkeys_on_focus = [](bool focused) { return hotkey::refresh_hotkeys_on_focus(focused); };
    set_quit_hooks(std::move(quit));
    install_restart_hooks(&platform::restart_this_process);
}

}  // namespace norvane::app
