/*
 * Gathers settings, profiles, the runtime configuration and the core's proxies into a menu, a
 * tooltip and an icon for the shell's tray, and turns clicks back into the installed actions.
 * Setup hands the actions over first; each update copies them and reads the state. The menu on the
 * tray is stored with its id tables, so a click resolves against what the user saw. Menu and
 * tooltip updates may overlap, and a number taken at the start decides which result stays. Clicks
 * from the shell pass a shared time gate before they are looked up.
 */
#include "src/core/tray/tray.hpp"

#include <atomic>
#include <mutex>

#include "libs/controller/mihomo.hpp"
#include "libs/logging/log.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/tray/icon.hpp"

namespace norvane::tray {

namespace {

// Guards g_actions, g_shown and g_shown_generation. It is not recursive, so the installed actions
// are called from copies after it is released.
std::mutex g_mutex;
TrayActions g_actions;
// Numbers menu builds in the order they start, from 1; g_shown_generation is the number of the
// build on the tray, 0 before the first.
std::atomic<std::uint64_t> g_generation{0};
std::uint64_t g_shown_generation = 0;
TrayMenu g_shown;
// Tooltips are composed concurrently (each change spawns one): the newest
// composition that finishes stays, never an older one that read older state.
std::mutex g_tooltip_mutex;
// Counted apart from the menu's numbers, so a menu build cannot make a tooltip look outdated.
std::atomic<std::uint64_t> g_tooltip_generation{0};
std::uint64_t g_shown_tooltip_generation = 0;

// Returns a copy, so callers can run and await the callbacks without holding g_mutex while
// set_tray_actions replaces the originals.
TrayActions actions() {
    std::lock_guard lock(g_mutex);
    return g_actions;
}

// Gives nothing when there is no app or controller, when the core takes longer than a second, or
// when the request fails; the menu is then built without proxies instead of waiting. The answer is
// wrapped twice: the outer layer is the timeout, the inner one the request's own result.
runtime::Task<std::optional<controller::Proxies>> query_proxies() {
    auto app = handle::app_handle_if_set();
    auto mihomo = app ? app->state<controller::Mihomo>() : nullptr;
    if (!mihomo) co_return std::nullopt;
    auto answer = co_await runtime::with_timeout(mihomo->request_proxies(), std::chrono::seconds(1));
    if (!answer || !*answer) co_return std::nullopt;
    co_return std::move(**answer);
}

// One click of either kind per 300 ms: a double click or a shaking hand
// runs an action once.
constexpr std::uint64_t kMinClickIntervalMs = 300;
// Time of the last admitted click. Refused clicks leave it alone, so steady clicking still gets
// one through every 300 ms.
std::atomic<std::uint64_t> g_last_click_ms{0};
std::mutex g_clock_mutex;
std::function<std::uint64_t()> g_click_clock;

// A clock before 1970 gives 0, since a negative count would turn into a huge unsigned time.
std::uint64_t wall_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// On in the tray only when the settings ask for it and it is in force.
bool system_proxy_shown(const TrayActions& a, const config::IPallow& settings) {
    return settings.enable_system_proxy.value_or(false) && a.system_proxy_in_force &&
           a.system_proxy_in_force();
}

// A click asks for what the tray shows it would do: on while it shows the
// proxy off, also where the settings store "on" but the desktop never took it.
runtime::Task<void> click_system_proxy(TrayActions a) {
    if (!a.set_system_proxy) {
        NV_LOG_WARN(Tray, "tray item tray_system_proxy has no action in this program");
        co_return;
    }
    // Reads the state at the time of the click instead of the menu's stored check mark, so a
    // change since the last build counts.
    const config::Config* store = co_await config::global_config();
    const bool shown = system_proxy_shown(a, *store->pallow_draft().latest());
    co_await a.set_system_proxy(!shown);
}

// The task is spawned and not awaited, so it can outlive the std::function that made it; whatever
// the task reads has to live on its own.
void run_action(const std::function<runtime::Task<void>()>& action, std::string_view id) {
    if (!action) {
        NV_LOG_WARN(Tray, "tray item {} has no action in this program", id);
        return;
    }
    runtime::spawn(action(), "tray action");
}

}  // namespace

void set_tray_actions(TrayActions a) {
    std::lock_guard lock(g_mutex);
    g_actions = std::move(a);
}

runtime::Task<Status> update_tray_menu(bool include_proxies) {
    if (notify::is_exiting()) co_return Status{};
    auto app = handle::app_handle_if_set();
    auto shell_tray = app ? app->tray() : nullptr;
    if (!shell_tray) co_return Status{};
    // Taken before the first co_await, so the numbers follow the order in which builds began,
    // however long each one waits.
    const std::uint64_t generation = ++g_generation;
    TrayActions a = actions();

    const config::Config* store = co_await config::global_config();
    auto settings = store->pallow_draft().latest();
    std::optional<controller::Proxies> proxies;
    std::optional<std::map<std::string, std::size_t>> order;
    // An unset display mode counts as "default", so the core is asked; only "disable" saves the
    // request here.
    std::string display = settings->tray_proxy_groups_display_mode.value_or("default");
    if (include_proxies && display != "disable") {
        proxies = co_await query_proxies();
        auto runtime_doc = store->runtime_draft().latest();
        if (runtime_doc->config) order = proxy_group_order(runtime_doc->config->find("proxy-groups"));
        // The query can take up to a second, so the settings are read again; otherwise the menu
        // would show toggles from before the wait.
        settings = store->pallow_draft().latest();
    }

    TrayMenuInput in;
    auto clash = store->clash_draft().latest();
    // A missing mode, or one that is not a string, leaves in.mode empty, which stands for unknown.
    if (const values::YamlValue* mode = clash->find("mode"); mode && mode->is_string())
        in.mode = mode->as_string();
    in.system_proxy = system_proxy_shown(a, *settings);
    in.tun = settings->enable_tun_mode.value_or(false);
    // Without a callback TUN counts as usable, while lightweight mode and the proxy in force count
    // as off.
    in.tun_usable = a.tun_usable ? a.tun_usable() : true;
    in.lightweight = a.lightweight ? a.lightweight() : false;
    auto profiles = store->profiles_draft().latest();
    if (profiles->items) {
        for (const auto& p : *profiles->items) {
            // An entry needs both a uid to switch to and a name to show, so one lacking either is
            // left out. As the uid is set from here on, an unset current profile marks none as
            // current.
            if (!p.uid || !p.name) continue;
            in.profiles.push_back({*p.uid, *p.name, profiles->current == p.uid});
        }
    }
    in.proxy_groups_display_mode = settings->tray_proxy_groups_display_mode;
    in.inline_outbound_modes = settings->tray_inline_outbound_modes.value_or(false);
    in.hotkeys = settings->hotkeys;
    // Points into this coroutine's own `proxies`, which has to stay alive and unmoved until
    // build_tray_menu returns.
    in.proxies = proxies ? &*proxies : nullptr;
    in.group_order = std::move(order);
    in.version = app->context().version;
    TrayMenu menu = build_tray_menu(in);

    // Held across the check, set_menu and the store, so that g_shown matches the tray when a click
    // looks up its id.
    std::lock_guard lock(g_mutex);
    // Builds overlap; the newest one that finished stays on the tray.
    if (generation < g_shown_generation) co_return Status{};
    // On failure the stored menu and its number stay as they were, so clicks still resolve against
    // the menu shown before. The entries are read here, before the menu is moved into g_shown.
    if (auto set = shell_tray->set_menu(menu.entries); !set) co_return set;
    g_shown_generation = generation;
    g_shown = std::move(menu);
    co_return Status{};
}

runtime::Task<void> update_tray_tooltip() {
    if (notify::is_exiting()) {
        NV_LOG_DEBUG(Tray, "应用正在退出，跳过托盘提示更新");
        co_return;
    }
    const std::uint64_t generation = ++g_tooltip_generation;
    TrayActions a = actions();
    const config::Config* store = co_await config::global_config();
    auto settings = store->pallow_draft().latest();
    auto profiles = store->profiles_draft().latest();
    std::optional<std::string> profile;
    // `profile` stays empty when no profile is current, none matches or the match has no name; the
    // tooltip then says "None".
    if (profiles->current && profiles->items) {
        for (const auto& p : *profiles->items) {
            if (p.uid == profiles->current) profile = p.name;
        }
    }
    // The tooltip has no way to show a disabled switch, so TUN that is asked for but unusable
    // reads as off; the menu gets both facts separately.
    bool tun = settings->enable_tun_mode.value_or(false) && (!a.tun_usable || a.tun_usable());
    auto app = handle::app_handle_if_set();
    auto shell_tray = app ? app->tray() : nullptr;
    if (!shell_tray) {
        NV_LOG_WARN(Tray, "Failed to update tray tooltip: tray not found");
        co_return;
    }
    std::optional<TrayCoreNote> core = a.core_note ? a.core_note() : std::nullopt;
    std::string text =
        tray_tooltip_text(app->context().version, system_proxy_shown(a, *settings), tun, profile, core);
    // The main thread never takes this lock, so waiting for it there is safe.
    std::lock_guard lock(g_tooltip_mutex);
    if (generation < g_shown_tooltip_generation) co_return;
    if (auto set = shell_tray->set_tooltip(text); !set) NV_LOG_ERROR(Tray, "{}", set.error().render());
    // Advances even when set_tooltip failed, unlike the menu's number, so an older text is still
    // dropped afterwards.
    g_shown_tooltip_generation = generation;
}

runtime::Task<Status> update_tray_icon() {
    if (notify::is_exiting()) {
        NV_LOG_DEBUG(Tray, "应用正在退出，跳过托盘图标更新");
        co_return Status{};
    }
    auto app = handle::app_handle_if_set();
    auto shell_tray = app ? app->tray() : nullptr;
    if (!shell_tray) {
        NV_LOG_WARN(Tray, "Failed to update tray icon: tray not found");
        co_return Status{};
    }
    TrayActions a = actions();
    const config::Config* store = co_await config::global_config();
    auto settings = store->pallow_draft().latest();
    // TUN that cannot work does not count for the icon, which then falls to the system proxy or
    // the common state.
    bool usable = settings->enable_tun_mode.value_or(false) && (!a.tun_usable || a.tun_usable());
    TrayIconImage image = co_await load_tray_icon(*settings, usable, system_proxy_shown(a, *settings));
    // An image the desktop cannot show leaves the old icon in place.
    if (auto valid = check_tray_icon_image(image.bytes); !valid) co_return valid;
    // A refusal by the shell is only logged and the result is still success; the failure returned
    // above is about the image itself.
    if (auto set = shell_tray->set_icon(image.bytes); !set) NV_LOG_ERROR(Tray, "{}", set.error().render());
    co_return Status{};
}

// One step after the other, and a failed one is logged without stopping the next.
runtime::Task<void> refresh_tray_system_proxy() {
    if (auto menu = co_await update_tray_menu(); !menu)
        NV_LOG_WARN(Tray, "the tray menu was not updated: {}", menu.error().render());
    if (auto icon = co_await update_tray_icon(); !icon)
        NV_LOG_WARN(Tray, "the tray icon was not updated: {}", icon.error().render());
    co_await update_tray_tooltip();
}

void set_tray_click_clock(std::function<std::uint64_t()> now_ms) {
    std::lock_guard lock(g_clock_mutex);
    g_click_clock = std::move(now_ms);
    // Back to 0, so the next click passes with any clock that reads 300 or more.
    g_last_click_ms.store(0);
}

bool admit_tray_click() {
    std::uint64_t now = 0;
    {
        std::lock_guard lock(g_clock_mutex);
        // The clock runs under g_clock_mutex, so it must not call set_tray_click_clock itself.
        now = g_click_clock ? g_click_clock() : wall_clock_ms();
    }
    std::uint64_t last = g_last_click_ms.load();
    // A clock set back admits the click rather than locking the tray.
    if ((now < last || now - last >= kMinClickIntervalMs) &&
        g_last_click_ms.compare_exchange_strong(last, now))
        return true;
    NV_LOG_DEBUG(Tray, "tray click rate limited");
    return false;
}

void on_tray_menu_event(const std::string& id) {
    // The gate comes first, so a click with an empty id uses up the interval too.
    if (!admit_tray_click() || id.empty()) return;
    handle_tray_menu_event(id);
}

void on_tray_icon_event() {
    if (!admit_tray_click()) return;
    runtime::spawn(handle_tray_icon_click(), "tray icon click");
}

runtime::Task<void> handle_tray_icon_click() {
    const config::Config* store = co_await config::global_config();
    // Reads the committed settings, not the latest draft as the menu does, so an edit under way
    // does not change what a click does. The comparison is exact, including case.
    const std::string event = store->pallow_draft().committed()->tray_event.value_or("main_window");
    const char* variant = event == "system_proxy"  ? "SystemProxy"
                          : event == "tun_mode"    ? "TunMode"
                          : event == "main_window" ? "MainWindow"
                          : event == "tray_menu"   ? "TrayMenu"
                                                   : "Unknown";
    NV_LOG_DEBUG(Tray, "tray event: {}", variant);
    TrayActions a = actions();
    std::function<runtime::Task<void>()> action;
    if (event == "system_proxy") {
        co_await click_system_proxy(std::move(a));
        co_return;
    } else if (event == "tun_mode") {
        action = a.toggle_tun_mode;
    } else if (event == "main_window") {
        // The dashboard item's action: lightweight mode is left first.
        action = a.toggle_main_window;
    } else if (event == "tray_menu") {
        co_return;
    } else {
        NV_LOG_WARN(Tray, "invalid tray event: {}", event);
        co_return;
    }
    // `action` lives in this coroutine's frame until the awaited task ends, so a coroutine lambda
    // may use its captures here. An unset action is skipped without a log line.
    if (action) co_await action();
}

void handle_tray_menu_event(const std::string& id) {
    TrayActions a;
    std::optional<std::pair<std::string, std::string>> node;
    std::optional<std::string> profile;
    {
        // Copies the actions and the matching entry out, because another build may replace g_shown
        // as soon as the lock is gone.
        std::lock_guard lock(g_mutex);
        a = g_actions;
        if (auto it = g_shown.proxy_items.find(id); it != g_shown.proxy_items.end()) node = it->second;
        if (auto it = g_shown.profile_items.find(id); it != g_shown.profile_items.end()) profile = it->second;
    }
    NV_LOG_DEBUG(Tray, "tray menu item clicked: {}", id);
    // The tables are asked before the fixed ids, so an item's meaning comes from the menu shown
    // and not from the form of its id.
    if (node) {
        if (!a.switch_node) return;
        runtime::spawn(a.switch_node(node->first, node->second), "tray node selection");
        return;
    }
    if (profile) {
        if (a.switch_profile) runtime::spawn(a.switch_profile(*profile), "tray profile switch");
        return;
    }
    auto mode = [&](std::string word) {
        NV_LOG_INFO(Tray, "Switch Proxy Mode To: {}", word);
        if (a.change_clash_mode) runtime::spawn(a.change_clash_mode(std::move(word)), "tray mode change");
    };
    if (id == "tray_dashboard") {
        NV_LOG_INFO(Tray, "托盘菜单点击: 打开窗口");
        return run_action(a.toggle_main_window, id);
    }
    if (id == "tray_rule_mode") return mode("rule");
    if (id == "tray_global_mode") return mode("global");
    if (id == "tray_direct_mode") return mode("direct");
    if (id == "tray_system_proxy") {
        // The actions move into the coroutine's parameter, so they stay alive in its frame after
        // this function has returned.
        runtime::spawn(click_system_proxy(std::move(a)), "tray action");
        return;
    }
    if (id == "tray_tun_mode") return run_action(a.toggle_tun_mode, id);
    if (id == "tray_lightweight_mode") return run_action(a.toggle_lightweight_mode, id);
    // The five items share one action, which gets the id itself and tells them apart.
    if (id == "tray_conf_dir" || id == "tray_core_dir" || id == "tray_logs_dir" || id == "tray_app_log" ||
        id == "tray_core_log") {
        if (a.open_location) runtime::spawn(a.open_location(id), "tray open location");
        return;
    }
    if (id == "tray_copy_env") return run_action(a.copy_env, id);
    if (id == "tray_close_all_connections") return run_action(a.close_all_connections, id);
    if (id == "tray_restart_clash") return run_action(a.restart_core, id);
    if (id == "tray_restart_app") return run_action(a.restart_app, id);
    if (id == "tray_exit") return run_action(a.quit, id);
    // Node and profile items no longer on the menu do nothing, silently.
    if (!id.starts_with("proxy_") && !id.starts_with("profiles_"))
        NV_LOG_DEBUG(Tray, "Unhandled tray menu event: MenuId(\"{}\")", id);
}

}  // namespace norvane::tray
