/*
 * Fills the dependency set of the service mode with the program's real objects and functions, then
 * registers the resulting ServiceMode globally. The two coroutines above the installer serve as
 * its readiness probe and its check that the core answers; they look up settings and the app
 * handle when called, not at installation. The configuration checks get a fetcher that goes
 * through the registered service mode.
 */
#include "src/lib/service_mode_setup.hpp"

#include <memory>

#include "libs/controller/mihomo.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/owner_identity/owner_token.hpp"
#include "src/core/runstate/run_state.hpp"
#include "src/core/service/endpoint.hpp"
#include "src/core/service/runtime_bundle.hpp"
#include "src/core/service/service_mode.hpp"
#include "src/core/service/service_probe.hpp"
#include "src/core/sysopt/controller.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/core/validate/core_check.hpp"
#include "src/ipc/service_notices.hpp"

namespace norvane::lib {

namespace {

// Reads the settings on each probe, so a changed core choice counts from the next one; without a
// choice the stable core's name is used.
runtime::Task<Status> probe_readiness() {
    auto settings = co_await config::Config::pallow();
    auto core = settings.latest()->clash_core.value_or(std::string(validate::kStableCoreName));
    // The context lives in this coroutine's frame, which stays in place until the awaited probe
    // has finished.
    service::ServiceProbeContext ctx{service::production_service_endpoint(),
                                     &service::machine_service_registry(), &runstate::run_state(), core};
    co_return co_await service::run_service_readiness_probe(ctx);
}

// Succeeds only if the app handle is set, the controller state is registered and a version request
// is answered. The version itself is not compared with anything.
runtime::Task<Status> core_controller_answers() {
    auto app = handle::app_handle_if_set();
    if (!app) co_return fail("App handle not initialized");
    auto mihomo = app->state<controller::Mihomo>();
    if (!mihomo) co_return fail("the controller plugin is not registered");
    auto version = co_await mihomo->request_core_version();
    if (!version) co_return fail("get mihomo version failed");
    co_return Status{};
}

}  // namespace

// Later calls would build a new ServiceMode and register it in place of the earlier one.
void install_service_mode() {
    service::ServiceModeDeps deps;
    deps.endpoint = service::production_service_endpoint();
    // The run state and the operation lock are passed as addresses: the service mode works on the
    // shared objects, not on copies.
    deps.run_state = &runstate::run_state();
    deps.core_operation_lock = &service::core_operation_lock();
    deps.ensure_owner_token = [] { return owner_identity::ensure_owner_token(); };
    deps.build_runtime_bundle = [](std::string config_file) {
        return service::build_service_runtime_bundle(std::move(config_file));
    };
    deps.readiness_probe = &probe_readiness;
    deps.core_answers = &core_controller_answers;
    deps.reset_system_proxy = [] { return sysopt::reset_system_proxy_with_retry(); };
    deps.stop_proxy_guard = [] { return sysopt::stop_proxy_guard(); };
    // These notices carry a status and an empty message.
    deps.send_notice = [](notify::NoticeStatus status) { notify::send_notice(status, ""); };
    deps.set_repair_pending = [](bool pending) { ipc::set_service_repair_pending(pending); };
    deps.clear_fallback_notice = [] { ipc::clear_service_fallback_reason(); };
    service::set_service_mode(std::make_shared<service::ServiceMode>(std::move(deps)));
    // Checks of the configuration find the service's newer geo databases.
    validate::set_service_runtime_files_fetcher([]() -> runtime::Task<void> {
        // Looks up the service mode at each call and does nothing when none is registered.
        if (auto mode = service::service_mode()) co_await mode->fetch_service_runtime_files();
    });
}

}  // namespace norvane::lib
