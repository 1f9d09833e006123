#pragma once
// What state the privileged service is in: registered and running, its
// protocol, and whether it accepts the configured core. Every reading lands
// in the run state.

#include <chrono>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/service-ipc/client.hpp"
#include "libs/service-ipc/registration.hpp"
#include "src/core/runstate/run_state.hpp"

namespace norvane::service {

struct ServiceProbeContext {
    service_ipc::ServiceEndpoint endpoint;
    const service_ipc::ServiceRegistry* registry = nullptr;
    runstate::RunState* run_state = nullptr;
    // The file name of the configured core, as the service knows it.
    std::string core_file_name;
};

// Registration, version and the configured core's availability; no state is touched.
runtime::Task<Result<service_ipc::ServiceVersionProbe>> probe_service_status(const ServiceProbeContext& ctx);

// Records Ready, VersionMismatch or Unavailable from a probe; fails with the
// mismatch or unavailability text.
Result<runstate::RunStateView> record_service_version_check(runstate::RunState& state,
                                                            const service_ipc::ServiceVersionProbe& probe);

// One probe recorded in the run state; a probe that cannot reach the service
// fails with "service readiness probe failed" and leaves the state alone.
runtime::Task<Status> run_service_readiness_probe(const ServiceProbeContext& ctx);

// Repeats the probe while the service cannot be reached, `attempts` times,
// `interval` apart; a rejection by the version check ends it at once (and
// sets `rejected`).
runtime::Task<Result<runstate::RunStateView>> wait_for_service_readiness(
    const ServiceProbeContext& ctx, unsigned attempts, std::chrono::steady_clock::duration interval,
    bool* rejected = nullptr);

// Whether the service is registered and usable, recorded unless a write
// arrived while it ran; never fails.
runtime::Task<runstate::ServiceHealth> probe_service_registration(const ServiceProbeContext& ctx);

}  // namespace norvane::service
