#include "src/cmd/service_views.hpp"

#include <chrono>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/ring_buffer.hpp"
#include "src/core/runstate/run_state.hpp"
#include "src/core/service/provider_cache_sync.hpp"
#include "src/core/service/service_mode.hpp"

namespace norvane::cmd {

namespace {

// The lines repeat what subscriptions named: whichever core printed them, the
// page gets each one whole, its controls and overrides escaped (the buffer
// keeps them as printed, for the notice of an ended core marks them itself).
std::vector<std::string> shown_whole(std::vector<std::string> lines) {
    for (auto& line : lines) codec::escape_controls_in_place(line);
    return lines;
}

}  // namespace

runtime::Task<std::vector<std::string>> clash_log_lines() {
    switch (runstate::run_state().mode()) {
        case runstate::RunningMode::NotRunning:
            co_return std::vector<std::string>{};
        case runstate::RunningMode::Sidecar:
            co_return shown_whole(logging::snapshot_log_lines());
        case runstate::RunningMode::Service:
            break;
    }
    auto mode = service::service_mode();
    if (!mode) co_return std::vector<std::string>{};
    co_return shown_whole(co_await mode->service_log_lines());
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
