/*
 * Connects the tray menu, the hotkeys and the quit flow to the functions that do their work. One
 * table of callables is built, refused if a slot is empty, and otherwise handed over half to the
 * hotkeys and half to the tray; the system proxy listener and the quit and restart hooks follow.
 * The questions about the main window look it up afresh on each call. The installer for the
 * shell's services is the state held here, guarded by a mutex, and has to be set before
 * install_desktop_services runs to have an effect.
 */
#include "src/app/desktop.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <future>
#include <mutex>
#include <string_view>
#include <vector>

#include "libs/controller/commands.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/logging/log.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/window.hpp"
#include "src/app/lightweight_mode.hpp"
#include "src/app/main_window.hpp"
#include "src/app/quit.hpp"
#include "src/app/settings_patch.hpp"
#include "src/app/setup.hpp"
#include "src/app/tray_actions.hpp"
#include "src/core/hotkey/hotkeys.hpp"
#include "src/core/lightweight/lightweight_state.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/desktop_notification.hpp"
#include "src/core/sysopt/controller.hpp"
#include "src/core/tray/tray.hpp"
#include "src/feat/profile_switch.hpp"
#include "src/feat/proxy/clash_mode.hpp"
#include "src/feat/proxy/proxy_env.hpp"
#include "src/feat/proxy/restart.hpp"
#include "src/feat/proxy/settings_actions.hpp"
#include "src/platform/desktop_open.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/results/result_encodings.hpp"

namespace norvane::app {

namespace {

std::mutex g_installer_mutex;
std::function<void(shell::App&)> g_installer;

}  // namespace

// A later call replaces the earlier installer, and an empty function turns
// install_desktop_services into a no-op.
void set_desktop_services_installer(std::function<void(shell::App&)> install) {
    std::lock_guard lock(g_installer_mutex);
    g_installer = std::move(install);
}

void install_desktop_services(shell::App& app) {
    // The lock stays held while the installer runs, so the installer must not call this function
    // or set_desktop_services_installer: one thread cannot lock a std::mutex twice.
    std::lock_guard lock(g_installer_mutex);
    if (g_installer) g_installer(app);
}

runtime::Task<void> toggle_main_window() {
    (void)co_await toggle_main_window_result();
}

namespace {

// Null before the app handle is set as well as when there is no main window, so callers test the
// pointer first.
std::shared_ptr<shell::Window> main_window() {
    auto app = handle::app_handle_if_set();
    return app ? app->get_window(kMainWindowLabel) : nullptr;
}

}  // namespace

// Administrator rights decide alone, even during a service operation. Without them a Ready service
// gives true, but the same service with op_in_flight set gives false.
bool tun_usable(const notify::RunStateFacts& facts) {
    // A service operation in flight may be replacing the service that TUN needs.
    return facts.is_admin || (facts.service == notify::ServiceHealthKind::Ready && !facts.op_in_flight);
}

// Not the opposite of main_window_active: a window that is visible, not minimized and without
// focus is neither away nor active. The null test comes first, so a missing window counts as away.
bool main_window_away() {
    auto window = main_window();
    return !window || !window->is_visible() || window->is_minimized();
}

bool main_window_active() {
    auto window = main_window();
    return window && window->is_visible() && window->is_focused();
}

namespace {

// Names of the empty slots of one table, in the table's order.
template <class Table>
void collect_empty(std::string_view prefix, const Table& table,
                   std::initializer_list<std::pair<std::string_view, bool (*)(const Table&)>> slots,
                   std::vector<std::string>& out) {
    // Each slot pairs a name with a test for being filled: prefix "tray" and an empty slot "quit"
    // append "tray.quit". Earlier entries in the list stay, so several tables can share it.
    for (const auto& [name, filled] : slots) {
        if (!filled(table)) out.push_back(fmt::format("{}.{}", prefix, name));
    }
}

// #member turns the field's name into the reported text, so the name and the tested field cannot
// drift apart. The lambda captures nothing, which lets it convert to the plain function pointer in
// the pair.
#define NV_SLOT(Table, member)                                   \
    std::pair<std::string_view, bool (*)(const Table&)>(#member, \
                                                        [](const Table& t) { return bool(t.member); })

}  // namespace

DesktopActions build_desktop_actions() {
    DesktopActions table;
    hotkey::HotkeyActions& hk = table.hotkeys;
    tray::TrayActions& menu = table.tray;

    // Shared by both: one definition each, copied into the two views.
    // The mode change logs its own failure; both callers ignore the result.
    std::function<runtime::Task<void>(std::string)> change_mode =
        [](std::string mode) -> runtime::Task<void> { (void)co_await feat::change_clash_mode(mode); };
    std::function<runtime::Task<void>()> quit = [] { return quit_app(); };
    std::function<runtime::Task<void>()> enter_lightweight = []() -> runtime::Task<void> {
        (void)co_await enter_lightweight_mode();
    };

    hk.toggle_main_window = [] { return toggle_main_window(); };
    hk.change_clash_mode = change_mode;
    hk.toggle_system_proxy = [] { return feat::toggle_system_proxy(); };
    hk.toggle_tun_mode = [] { return feat::toggle_tun_mode(); };
    hk.quit = quit;
    hk.enter_lightweight_mode = enter_lightweight;
    // Gives three kinds of result: a failure when the update returns an error, an empty optional
    // when the outcome is Valid, and the outcome's display text otherwise. A configuration that
    // does not validate is thus a successful call that carries text.
    hk.reactivate_profiles = []() -> runtime::Task<Result<std::optional<std::string>>> {
        auto outcome = co_await manager::core_manager()->update_config_with_force(true);
        if (!outcome) co_return fail(std::move(outcome.error()));
        if (outcome->status == enhance::ValidationOutcome::Status::Valid)
            co_return std::optional<std::string>();
        co_return std::optional<std::string>(ipc::display_validation_outcome(*outcome));
    };
    hk.main_window_active = [] { return main_window_active(); };

    // The tray's dashboard item shows the window (leaving lightweight mode first).
    menu.toggle_main_window = []() -> runtime::Task<void> {
        // When exit_lightweight_mode yields a false value, the action still goes on to show the
        // window, as it does outside lightweight mode.
        if (lightweight::is_in_lightweight_mode()) {
            if (co_await exit_lightweight_mode()) co_return;
        }
        (void)co_await show_main_window();
    };
    menu.change_clash_mode = change_mode;
    menu.set_system_proxy = [](bool on) -> runtime::Task<void> { (void)co_await feat::set_system_proxy(on); };
    menu.toggle_tun_mode = []() -> runtime::Task<void> { (void)co_await feat::toggle_tun_mode(); };
    menu.quit = quit;
    // Failure has two forms, both logged: an error from the switch, or an outcome that is not
    // Valid. The menu is updated after either, as after success. uid is a by-value coroutine
    // parameter, so it can still be logged after the await.
    menu.switch_profile = [](std::string uid) -> runtime::Task<void> {
        auto switched = co_await feat::switch_current_profile(uid);
        if (!switched) {
            NV_LOG_ERROR(Config, "toggle proxy profile {} failed: {}", uid, switched.error().render());
        } else if (switched->status != enhance::ValidationOutcome::Status::Valid) {
            NV_LOG_ERROR(Config, "toggle proxy profile {} failed: {}", uid,
                         ipc::display_validation_outcome(*switched));
        }
        (void)co_await tray::update_tray_menu();
    };
    // The captured copy lives in the closure, not in the coroutine frame, so the stored function
    // must outlive the task it starts.
    menu.toggle_lightweight_mode = [enter_lightweight]() -> runtime::Task<void> {
        if (lightweight::is_in_lightweight_mode()) {
            (void)co_await exit_lightweight_mode();
        } else {
            co_await enter_lightweight();
        }
    };
    menu.lightweight = [] { return lightweight::is_in_lightweight_mode(); };
    menu.restart_core = &restart_core_from_tray;
    menu.restart_app = [] { return feat::restart_application(); };
    // Takes a new snapshot on each call, so the answer follows the current state and not the one
    // at the time the table was built.
    menu.tun_usable = [] { return tun_usable(manager::core_manager()->run_state().snapshot()); };
    menu.system_proxy_in_force = [] { return sysopt::SysproxyController::global().in_force(); };
    menu.core_note = []() -> std::optional<tray::TrayCoreNote> {
        manager::CoreStartNote note = manager::core_manager()->start_note();
        switch (note.kind) {
            case manager::CoreStartNote::Kind::None:
                break;
            case manager::CoreStartNote::Kind::Starting:
                return tray::TrayCoreNote{tray::TrayCoreNote::Kind::Starting, {}};
            case manager::CoreStartNote::Kind::Failed:
                return tray::TrayCoreNote{tray::TrayCoreNote::Kind::Failed, std::move(note.cause)};
        }
        return std::nullopt;
    };
    menu.copy_env = []() -> runtime::Task<void> {
        if (auto copied = co_await feat::copy_proxy_env_to_clipboard(); !copied)
            NV_LOG_ERROR(Tray, "Failed to copy proxy environment variables from tray: {}",
                         copied.error().render());
    };
    menu.close_all_connections = []() -> runtime::Task<void> {
        if (auto closed = co_await feat::close_all_connections(); !closed)
            NV_LOG_ERROR(Tray, "Failed to close all connections from tray: {}", closed.error().render());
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
            // Starts as a failure, so an item id that matches no branch ends as an error and opens
            // nothing.
            Result<std::filesystem::path> target = fail("unknown location");
            if (item == "tray_conf_dir") target = dirs::app_home_dir();
            if (item == "tray_core_dir") {
                target = platform::current_exe_path();
                // An executable at /opt/app/bin/prog gives /opt/app/bin. A failed lookup holds no
                // path, hence the test before taking the parent.
                if (target) target = target->parent_path();
            }
            if (item == "tray_logs_dir") {
                target = dirs::app_log_path();
                if (target) target = target->parent_path();
            }
            // The desktop call gets its own copy of the path for run_blocking. A failed lookup
            // skips the call and puts its error into the same Status.
            opened =
                target
                    ? co_await runtime::run_blocking([t = *target] { return platform::open_with_desktop(t); })
                    : Status(fail(std::move(target.error())));
        }
        // Dropped: the user sees that nothing opened.
        (void)opened;
    };
    return table;
}

// The slots are listed by hand: a field added to HotkeyActions or TrayActions is checked only once
// it is named here too. Hotkey names come out before tray names, and a full table gives an empty
// list.
std::vector<std::string> empty_action_slots(const DesktopActions& table) {
    using H = hotkey::HotkeyActions;
    using T = tray::TrayActions;
    std::vector<std::string> empty;
    collect_empty<H>(
        "hotkeys", table.hotkeys,
        {NV_SLOT(H, toggle_main_window), NV_SLOT(H, change_clash_mode), NV_SLOT(H, toggle_system_proxy),
         NV_SLOT(H, toggle_tun_mode), NV_SLOT(H, enter_lightweight_mode), NV_SLOT(H, reactivate_profiles),
         NV_SLOT(H, quit), NV_SLOT(H, main_window_active)},
        empty);
    collect_empty<T>(
        "tray", table.tray,
        {NV_SLOT(T, toggle_main_window), NV_SLOT(T, change_clash_mode), NV_SLOT(T, switch_profile),
         NV_SLOT(T, switch_node), NV_SLOT(T, set_system_proxy), NV_SLOT(T, toggle_tun_mode),
         NV_SLOT(T, toggle_lightweight_mode), NV_SLOT(T, open_location), NV_SLOT(T, copy_env),
         NV_SLOT(T, close_all_connections), NV_SLOT(T, restart_core), NV_SLOT(T, restart_app),
         NV_SLOT(T, quit), NV_SLOT(T, tun_usable), NV_SLOT(T, lightweight), NV_SLOT(T, system_proxy_in_force),
         NV_SLOT(T, core_note)},
        empty);
    return empty;
}

#undef NV_SLOT

// The check comes before both setters, so a refused table leaves the installed hotkey and tray
// actions untouched. With only tray.quit empty, the failure text ends in "empty slots: tray.quit".
Status install_action_table(DesktopActions table) {
    // A missing action is found here, at start, never by a user's click.
    if (auto empty = empty_action_slots(table); !empty.empty())
        return fail(fmt::format("the desktop action table has empty slots: {}", fmt::join(empty, ", ")));
    hotkey::set_hotkey_actions(table.hotkeys);
    tray::set_tray_actions(table.tray);
    return {};
}

Status install_desktop_actions() {
    // Goes first because a refusal returns at once, before this call has set any listener or hook.
    if (auto installed = install_action_table(build_desktop_actions()); !installed) return installed;
    // The tray shows the system proxy as in force, which a write changes
    // also without a settings change (a desktop that refuses it, a core stop).
    sysopt::SysproxyController::global().set_in_force_listener(
        [] { runtime::spawn(tray::refresh_tray_system_proxy(), "tray system proxy"); });

    QuitHooks quit;
    quit.stop_core = []() -> runtime::Task<Status> {
        co_return co_await manager::core_manager()->stop_core();
    };
    quit.refresh_hotkeys_on_focus = [](bool focused) { hotkey::queue_hotkeys_focus_change(focused); };
    set_quit_hooks(std::move(quit));
    install_restart_hooks(&platform::restart_this_process);
    return {};
}

}  // namespace norvane::app
