#include "src/cmd/service_views.hpp"

#include <chrono>

#include "libs/logging/ring_buffer.hpp"
#include "src/core/runstate/run_state.hpp"
#include "src/core/service/provider_cache_sync.hpp"
#include "src/core/service/service_mode.hpp"

namespace norvane::cmd {

runtime::Task<std::vector<std::string>> clash_log_lines() {
    switch (runstate::run_state().mode()) {
        case runstate::RunningMode::NotRunning:
            co_return std::vector<std::string>{};
        case runstate::RunningMode::Sidecar:
            co_return logging::snapshot_log_lines();
        case runstate::RunningMode::Service:
            break;
    }
    auto mode = service::service_mode();
    if (!mode) co_return std::vector<std::string>{};
    co_return co_await mode->service_log_lines();
}

std::optional<std::string> take_service_owner_notice() {
    auto mode = service::service_mode();
    return mode ? mode->take_owner_notice() : std::nullopt;
}

void sync_runtime_providers() {
    if (runstate::run_state().mode() != runstate::RunningMode::Service) return;
    if (auto sync = service::provider_cache_sync()) sync->schedule(std::chrono::seconds(2));
}

}  // namespace norvane::cmd
