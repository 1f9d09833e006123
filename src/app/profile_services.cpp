/*
 * Connects the profile actions to the core manager, the controller, the tray and the timer by
 * installing callbacks, so that the profile code reaches them without calling them directly. The
 * callbacks look up the core manager or the controller when they run, not when they are installed.
 * Subscription links come in by two ways, the process arguments and the embedded server, and both
 * end in the same import, which first waits for the core start. The callbacks have to be installed
 * before the actions that use them run.
 */
#include "src/app/profile_services.hpp"

#include "src/core/tray/tray.hpp"

#include "libs/controller/mihomo.hpp"
#include "libs/logging/log.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/sysproxy/settings.hpp"
#include "src/config/config.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/manager/startup.hpp"
#include "src/core/timer/profile_timer.hpp"
#include "src/feat/deep_link_import.hpp"
#include "src/feat/hooks.hpp"
#include "src/feat/profile_actions.hpp"
#include "src/feat/profile_refresh.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/app/stock_plugins.hpp"
#include "src/utils/net/network_sources.hpp"
#include "src/utils/scheme/deep_link.hpp"
#include "src/utils/server/state.hpp"

namespace norvane::app {

namespace {

// A link that arrives while the core starts waits for that start: both
// change the runtime configuration, and the start's port fallback must not
// find the document taken.
constexpr auto kImportWaitForStart = std::chrono::minutes(2);

// Takes the link by value because the coroutine can outlive its caller's string. The wait is
// bounded: after two minutes without an ended start it logs a warning and imports all the same, so
// a hanging start delays a link but does not lose it.
runtime::Task<void> import_after_core_start(std::string link) {
    if (!co_await manager::wait_for_core_startup(kImportWaitForStart)) {
        NV_LOG_WARN(Setup, "the core start has not ended; importing the subscription link anyway");
    }
    (void)co_await feat::resolve_deep_link(std::move(link));
}

// Null both when no app handle is set and when the app holds no controller state; callers turn
// either case into one failure text.
std::shared_ptr<controller::Mihomo> controller_state() {
    auto app = handle::app_handle_if_set();
    return app ? app->state<controller::Mihomo>() : nullptr;
}

}  // namespace

void install_profile_services(shell::App&) {
    net::NetworkSources sources;
    sources.mixed_port = [] { return config::configured_mixed_port(); };
    // A proxy record that cannot be read is reported as no record, so the reason for the failure
    // does not reach the network code.
    sources.system_proxy = []() -> std::optional<net::SystemProxyRecord> {
        auto proxy = sysproxy::read_system_proxy();
        if (!proxy) return std::nullopt;
        return net::SystemProxyRecord{proxy->host, proxy->port, proxy->enable};
    };
    net::install_network_sources(std::move(sources));

    feat::ProfileHooks hooks;
    hooks.update_config_with_force = [](bool force) -> runtime::Task<Result<feat::ValidationOutcome>> {
        co_return co_await manager::core_manager()->update_config_with_force(force);
    };
    hooks.update_config_forced_with_profiles =
        [](config::IProfiles next, config::IProfiles previous,
           feat::ProfilesUndo undo_files) -> runtime::Task<Result<feat::ProfilesUpdate>> {
        // The manager's result is rebuilt as the profile side's own type. A failed call passes its
        // error on, while a call that ran hands over both the committed mark and the validation
        // outcome.
        auto done = co_await manager::core_manager()->update_config_forced_with_profiles(
            std::move(next), std::move(previous), std::move(undo_files));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return feat::ProfilesUpdate{done->committed, done->outcome};
    };
    hooks.end_profiles_update = [] { manager::core_manager()->release_update_flag(); };
    hooks.request_proxies = []() -> runtime::Task<Result<controller::Proxies>> {
        // The shared pointer stays in the coroutine's frame, which keeps the controller object
        // alive while the request is suspended.
        auto mihomo = controller_state();
        if (!mihomo) co_return fail("the core's controller is not available");
        auto proxies = co_await mihomo->request_proxies();
        if (!proxies) co_return std::unexpected(proxies.error().to_failure());
        co_return std::move(*proxies);
    };
    hooks.request_select_node = [](std::string group, std::string node) -> runtime::Task<Status> {
        auto mihomo = controller_state();
        if (!mihomo) co_return fail("the core's controller is not available");
        auto selected = co_await mihomo->request_select_node(std::move(group), std::move(node));
        if (!selected) co_return std::unexpected(selected.error().to_failure());
        co_return Status{};
    };
    hooks.update_tray = []() -> runtime::Task<Status> {
        // Tooltip first, then menu; only the menu's status becomes the hook's result.
        co_await tray::update_tray_tooltip();
        co_return co_await tray::update_tray_menu();
    };
    feat::set_profile_hooks(std::move(hooks));
    // Runs started after a core start, a switch or a deletion put the node choices back.
    feat::install_selected_nodes_restore();
    // The two sides call each other through these callbacks: profile changes refresh the timer,
    // and a due timer runs the profile update.
    feat::set_timer_refresh([] { return timer::refresh_profile_timer(); });
    timer::set_profile_update_runner(
        [](std::string uid) { return feat::run_profile_update(std::move(uid), std::nullopt, false); });
    server::set_deep_link_resolver([](std::string link) -> runtime::Task<void> {
        // The link is announced before it is moved into the import; in the other order the
        // announcement would get a moved-from string.
        announce_deep_links({link});
        co_await import_after_core_start(std::move(link));
    });
}

void start_profile_background_work(std::vector<std::string> args) {
    if (auto link = feat::deep_link_argument(args)) set_start_deep_links({*link});
    if (auto link = feat::deep_link_argument(args)) {
        // Logged in masked form, and before the move below empties the string. The import is
        // spawned, so the start goes on without waiting for it.
        NV_LOG_INFO(Setup, "importing the subscription link given at start: {}",
                    scheme::mask_link_for_log(*link));
        runtime::spawn(import_after_core_start(std::move(*link)), "deep link import");
    }
}

}  // namespace norvane::app
