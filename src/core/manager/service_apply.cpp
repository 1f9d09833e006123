// Applying a new runtime configuration while the service runs the core:
// staged through the service and reloaded, else the service's core replaced.

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/core/manager/core_manager.hpp"

namespace norvane::manager {

namespace {

// Bounds the second ask only; the first has no limit set here.
constexpr auto kSecondAskWithin = std::chrono::seconds(5);

}  // namespace

// Asks again only after Failed, where it is unclear what the service did. Any other kind is an
// answer and is returned as it came, also from the second ask.
runtime::Task<ServiceStageResult> CoreManager::stage_with_confirmation(std::filesystem::path path) {
    using Kind = ServiceStageResult::Kind;
    ServiceStageResult first = co_await options_.service->stage_runtime(path);
    if (first.kind != Kind::Failed) co_return first;
    NV_LOG_WARN(Core, "Staging did not answer ({}); asking once more before replacing the core", first.text);
    auto second = co_await runtime::with_timeout(options_.service->stage_runtime(path), kSecondAskWithin);
    // Empty when the time ran out. The first error text is kept in front, since it tells what went
    // wrong originally.
    if (!second)
        co_return ServiceStageResult{Kind::Failed, first.text + "; the second ask did not answer either"};
    if (second->kind != Kind::Failed) co_return *second;
    co_return ServiceStageResult{Kind::Failed, fmt::format("{}; asked again: {}", first.text, second->text)};
}

// Staging and reloading keeps the core running; replacing it is the fallback. Kinds that break out
// of the switch go on to the replacement, the others return inside it.
runtime::Task<Status> CoreManager::apply_config_by_service(std::filesystem::path path) {
    using Kind = ServiceStageResult::Kind;
    // NotAsked stands when staging is not allowed, and leads straight to the replacement without a
    // log line.
    ServiceStageResult staged{Kind::NotAsked, {}};
    if (options_.service->staging_allowed()) staged = co_await stage_with_confirmation(path);
    switch (staged.kind) {
        case Kind::Refused:
            NV_LOG_WARN(Core, "Service refused the runtime, leaving the core running: {}", staged.text);
            // Unlike Rejected, Refused ends the whole apply: the running core stays and the caller
            // gets the error.
            co_return fail(staged.text);
        case Kind::Staged: {
            // On Staged, `text` is what gets reloaded, not the `path` passed in.
            auto reloaded = co_await reload_core_config(staged.text);
            if (reloaded) {
                NV_LOG_DEBUG(Core, "apply_config_by_service outcome=staged");
                options_.service->start_provider_cache_sync();
                co_return Status{};
            }
            NV_LOG_WARN(Core, "Failed to reload the staged service runtime, replacing the core instead: {}",
                        reloaded.error().render());
            break;
        }
        case Kind::RestartRequired:
            NV_LOG_INFO(Core, "Service declined to stage the runtime ({}); replacing the core instead",
                        staged.text);
            break;
        case Kind::Rejected:
            NV_LOG_WARN(Core, "Service refused to stage the runtime ({}); replacing the core instead",
                        staged.text);
            break;
        case Kind::Failed:
            NV_LOG_WARN(Core, "Failed to stage the service runtime, replacing the core instead: {}",
                        staged.text);
            break;
        case Kind::NotAsked:
            break;
    }
    // The order matters: the system proxy is reset before the core stops, so that it does not
    // point at a port nobody serves. A failed step ends the apply.
    if (auto reset = co_await reset_system_proxy(); !reset) co_return reset;
    if (auto stopped = co_await stop_core_by_mode(); !stopped) co_return stopped;
    if (auto started = co_await start_core_by_service_with_config(path); !started)
        co_return fail(std::move(started.error().failure));
    // A successful start call is not enough: the mode must be Service and the generation odd, so 3
    // passes and 4 fails. The proxy is applied only after that.
    if (running_mode() != RunningMode::Service || !(readiness_generation() & 1)) {
        co_return fail("core did not become ready after start");
    }
    if (auto proxied = co_await apply_proxy_after_start(); !proxied) co_return proxied;
    NV_LOG_DEBUG(Core, "apply_config_by_service outcome=replaced");
    co_return Status{};
}

}  // namespace norvane::manager
