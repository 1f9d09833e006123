/*
 * Connects the service-mode operations to the configuration, the run state, the controller and the
 * core manager. The installer fills two tables of callbacks, builds the shared service-mode object
 * and the provider cache sync from them, and publishes both through setters. The coroutines behind
 * those tables look up the app handle and the configuration at each call, so the tables can be
 * filled before the shell is built. At start, the probe leaves its findings in the run state, and
 * the TUN switch-off then decides from a snapshot of that state, so the probe has to come first.
 */
#include "src/app/service_mode_setup.hpp"

#include "src/app/service_port.hpp"

#include <memory>

#include <fmt/format.h>

#include "libs/controller/mihomo.hpp"
#include "libs/logging/log.hpp"
#include "libs/service-ipc/transport.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/owner_identity/owner_token.hpp"
#include "src/core/runstate/run_state.hpp"
#include "src/core/service/endpoint.hpp"
#include "src/core/service/provider_cache_sync.hpp"
#include "src/core/service/runtime_bundle.hpp"
#include "src/core/service/service_mode.hpp"
#include "src/core/service/service_probe.hpp"
#include "src/core/sysopt/controller.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/core/validate/core_check.hpp"
#include "src/enhance/chain/bundle_files.hpp"
#include "src/ipc/service_notices.hpp"

namespace norvane::app {

namespace {

// The context is built afresh for each probe, so a core chosen since the last one is the core
// probed for.
runtime::Task<Status> probe_readiness() {
    auto settings = co_await config::Config::pallow();
    // An unset core choice counts as the stable core.
    auto core = settings.latest()->clash_core.value_or(std::string(validate::kStableCoreName));
    service::ServiceProbeContext ctx{service::production_service_endpoint(),
                                     &service::machine_service_registry(), &runstate::run_state(), core};
    co_return co_await service::run_service_readiness_probe(ctx);
}

// A version request serves as the sign of life: the version itself is dropped, and a failed
// request is reported with one fixed text in place of its own error.
runtime::Task<Status> core_controller_answers() {
    // The handle is unset until the shell provides it; a call before that ends as an ordinary
    // failure.
    auto app = handle::app_handle_if_set();
    if (!app) co_return fail("App handle not initialized");
    auto mihomo = app->state<controller::Mihomo>();
    if (!mihomo) co_return fail("the controller plugin is not registered");
    auto version = co_await mihomo->request_core_version();
    if (!version) co_return fail("get mihomo version failed");
    co_return Status{};
}

// Both provider lists at once; the first failure names its list.
runtime::Task<Result<service::ProviderUpdateStamps>> query_provider_update_stamps() {
    auto app = handle::app_handle_if_set();
    if (!app) co_return fail("App handle not initialized");
    auto mihomo = app->state<controller::Mihomo>();
    if (!mihomo) co_return fail("the controller plugin is not registered");
    // Both replies are awaited before either is checked, so the proxy list is asked for even when
    // the rule list failed. If both fail, the rule providers' error is the one returned.
    auto rules = co_await mihomo->request_rule_providers();
    auto proxies = co_await mihomo->request_proxy_providers();
    if (!rules) co_return fail(fmt::format("failed to query rule providers: {}", rules.error().text()));
    if (!proxies) co_return fail(fmt::format("failed to query proxy providers: {}", proxies.error().text()));
    service::ProviderUpdateStamps stamps;
    // The section is part of the key, so a rule provider and a proxy provider that share a name
    // keep separate stamps: {"rule-providers", "ads"} beside {"proxy-providers", "ads"}.
    for (const auto& [name, p] : rules->providers)
        stamps[{"rule-providers", name}] = service::parse_rfc3339_ns(p.updated_at);
    // A proxy provider may carry no update time. It still gets an entry, with an empty stamp, so
    // it stays distinguishable from a provider that is not listed.
    for (const auto& [name, p] : proxies->providers)
        stamps[{"proxy-providers", name}] =
            p.updated_at ? service::parse_rfc3339_ns(*p.updated_at) : std::optional<std::uint64_t>();
    co_return stamps;
}

// Derives the list from the committed runtime configuration, keeping only the remote providers of
// the bundle files found there. The home path is taken by value so that it lives in the
// coroutine's frame across the suspension.
runtime::Task<Result<std::vector<service::RemoteProviderCache>>> collect_remote_provider_caches(
    std::filesystem::path home) {
    auto runtime_doc = co_await config::Config::runtime();
    auto doc = runtime_doc.committed();
    std::vector<service::RemoteProviderCache> out;
    // With no runtime configuration committed yet there is nothing to collect: an empty list, not
    // an error.
    if (!doc || !doc->config) co_return out;
    auto files = chain::collect_runtime_bundle_files(values::YamlValue(*doc->config), home);
    if (!files) co_return fail(std::move(files.error()));
    for (auto& r : files->remote_providers)
        out.push_back({std::move(r.name), std::move(r.destination), std::move(r.url), std::move(r.section)});
    co_return out;
}

// The core manager's lifecycle lock, so that a recovery never overlaps a
// start or stop.
runtime::Task<draft::AsyncMutex::Guard> lock_core_operations() {
    // The guard passes to the caller, which decides how long the lock is held. The service's own
    // operation lock stands in only while no core manager exists.
    if (auto manager = manager::core_manager()) co_return co_await manager->lock_lifecycle();
    co_return co_await service::core_operation_lock().lock();
}

}  // namespace

// Called by run() before the shell is built. Everything here is wiring; the callbacks do their
// work when the operations later call them.
void install_service_mode() {
    service::ServiceModeDeps deps;
    deps.endpoint = service::production_service_endpoint();
    deps.run_state = &runstate::run_state();
    deps.lock_core_operations = &lock_core_operations;
    deps.ensure_owner_token = [] { return owner_identity::ensure_owner_token(); };
    deps.build_runtime_bundle = [](std::string config_file) {
        return service::build_service_runtime_bundle(std::move(config_file));
    };
    deps.readiness_probe = &probe_readiness;
    deps.core_answers = &core_controller_answers;
    deps.reset_system_proxy = [] { return sysopt::reset_system_proxy_with_retry(); };
    deps.stop_proxy_guard = [] { return sysopt::stop_proxy_guard(); };
    deps.send_notice = [](notify::NoticeStatus status) { notify::send_notice(status, ""); };
    deps.set_repair_pending = [](bool pending) { ipc::set_service_repair_pending(pending); };
    deps.clear_fallback_notice = [] { ipc::clear_service_fallback_reason(); };
    // One object is shared by the global accessor, the core manager's port and the provider sync,
    // so all three see the same owner session.
    auto mode = std::make_shared<service::ServiceMode>(std::move(deps));
    service::set_service_mode(mode);
    manager::set_core_service_port(make_service_mode_port(mode));

    service::ProviderSyncDeps sync;
    sync.mode = mode;
    sync.run_state = &runstate::run_state();
    // The same lock function as in the first table, so cache syncing and service recovery exclude
    // each other as well as the manager's starts and stops.
    sync.lock_core_operations = &lock_core_operations;
    sync.query_stamps = &query_provider_update_stamps;
    sync.collect = &collect_remote_provider_caches;
    service::set_provider_cache_sync(std::make_shared<service::ProviderCacheSync>(std::move(sync)));
    // Checks of the configuration find the service's newer geo databases.
    validate::set_service_runtime_files_fetcher([]() -> runtime::Task<void> {
        // The mode is looked up when the fetch runs, not captured; with none set the fetch does
        // nothing.
        if (auto mode = service::service_mode()) co_await mode->fetch_service_runtime_files();
    });
}

runtime::Task<void> probe_service_at_start() {
    // The same three values as in run(); change both places together.
    service_ipc::set_ipc_config(
        service_ipc::IpcConfig{std::chrono::seconds(1), 20, std::chrono::milliseconds(500)});
    auto settings = co_await config::Config::pallow();
    auto core = settings.latest()->clash_core.value_or(std::string(validate::kStableCoreName));
    service::ServiceProbeContext ctx{service::production_service_endpoint(),
                                     &service::machine_service_registry(), &runstate::run_state(), core};
    (void)co_await service::probe_service_registration(ctx);
}

// The health is compared with NotInstalled itself, not with "anything but ready": an Unknown or
// Unavailable service leaves TUN as it is.
bool tun_needs_switching_off(bool tun_enabled, const notify::RunStateView& view) {
    return tun_enabled && view.service == notify::ServiceHealthKind::NotInstalled && !view.is_admin &&
           !view.op_in_flight && !view.pending_action;
}

// The state is held by reference across suspensions, so it must outlive the coroutine.
runtime::Task<void> disable_tun_without_service(runstate::RunState& state) {
    // Held to the end of the coroutine, so that the setting read below is still the current one
    // when it is turned off.
    auto held = co_await config::lock_config_update();
    const config::Config* store = co_await config::global_config();
    bool tun = store->pallow_draft().committed()->enable_tun_mode.value_or(false);
    // The snapshot is taken after the wait for the lock, so an install asked for during that wait
    // still keeps TUN on.
    if (!tun_needs_switching_off(tun, state.snapshot())) co_return;
    NV_LOG_INFO(Setup, "Service is not installed; turning TUN mode off so the Core can start on Sidecar");
    // A failure is only logged; the coroutine returns nothing, so its caller goes on either way.
    if (auto off = co_await config::turn_off_tun_setting(); !off)
        NV_LOG_ERROR(Setup, "failed to turn TUN mode off at startup: {}", off.error().render());
}

}  // namespace norvane::app
