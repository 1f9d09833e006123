#pragma once
// What the core manager asks of the privileged service, and nothing more.
// The service client plugs in here (set_core_service_port); until it does,
// the unavailable port answers "not installed" to every question, so the
// program runs the core as a sidecar only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/runstate/run_state.hpp"

namespace norvane::manager {

// The service as the run-state refresh sees it.
using ServiceState = runstate::ServiceStateKind;

struct ServiceStatus {
    ServiceState state = ServiceState::NotInstalled;
    // Only for Unavailable.
    std::string reason;
};

std::string_view service_state_text(ServiceState state);

// The service answered a start request with a refusal code.
struct ServiceStartRefusal {
    std::string core_path;
    std::uint16_t code = 0;
    std::string message;
    // "failed to start Service core at {} (code {}): {}"
    std::string display() const;
};

// The codes that end the service start's retries; only the first of them
// lets the start fall back to a sidecar.
inline constexpr std::uint16_t kRefusalSidecarAllowed = 1003;
inline constexpr std::uint16_t kRefusalFinal = 1004;

// A failed service start: a refusal, or any other failure (retryable).
struct ServiceStartFailure {
    Failure failure;
    std::optional<ServiceStartRefusal> refusal;
};

// The outcome of asking the service to stage a runtime configuration.
struct ServiceStageResult {
    enum class Kind : std::uint8_t { Staged, RestartRequired, NotAsked, Refused, Rejected, Failed };
    Kind kind = Kind::NotAsked;
    // Staged: the staged path; RestartRequired: the reason's debug name;
    // Refused, Rejected, Failed: the message.
    std::string text;
};

// What the service says of the core it runs for this user.
struct OwnCoreQuery {
    enum class Kind : std::uint8_t {
        NoOwner,      // this user's owner token could not be read or made
        QueryFailed,  // the status request failed
        NoStatus,     // the reply carried no status
        Answered,
    };
    Kind kind = Kind::NoOwner;
    std::optional<Failure> failure;  // NoOwner, QueryFailed
    std::uint16_t code = 0;
    bool active = false;
    std::optional<std::uint32_t> pid;
};

class CoreServicePort {
public:
    virtual ~CoreServicePort() = default;

    // Refreshes the run state from the service and returns its state.
    virtual runtime::Task<ServiceStatus> refresh_run_state() = 0;
    // Repeats the service readiness probe; its outcome is only informative.
    virtual runtime::Task<Status> wait_for_service_readiness(
        int attempts, std::chrono::steady_clock::duration interval) = 0;
    // One readiness probe recorded in the run state.
    virtual runtime::Task<Status> run_readiness_probe() = 0;
    // Records the install action when the service is not installed and no
    // fallback was chosen; fails while a service operation runs.
    virtual runtime::Task<Status> clear_service_fallback() = 0;
    // Whether the coordination with the service lets a sidecar run now.
    virtual runtime::Task<Status> ensure_allows_sidecar() = 0;
    // The controller socket of a core the service runs.
    virtual Result<std::filesystem::path> core_controller_socket() = 0;
    // One start request for the configuration at `path` (attempt from 0).
    virtual runtime::Task<std::expected<void, ServiceStartFailure>> start_core(std::filesystem::path path,
                                                                               int attempt) = 0;
    // Asks the service to stop the core it runs.
    virtual runtime::Task<Status> stop_core() = 0;
    // The core a start got from the service is marked as running in service
    // mode: only from now on can its owner session be watched.
    virtual void watch_owner_session() {}
    // Whether an owner session is held that allows staging.
    virtual bool staging_allowed() = 0;
    virtual runtime::Task<ServiceStageResult> stage_runtime(std::filesystem::path path) = 0;
    // Runs the service's uninstaller and refreshes the run state.
    virtual runtime::Task<Status> uninstall_service() = 0;
    // The owner-session counter; changes when the service core's owner changes.
    virtual std::uint64_t owner_generation() = 0;
    // Starts copying the provider caches back (at most once per process).
    virtual void start_provider_cache_sync() = 0;
    // The service's status of this user's core; a port without a client has no owner.
    virtual runtime::Task<OwnCoreQuery> query_own_core() {
        co_return OwnCoreQuery{OwnCoreQuery::Kind::NoOwner, Failure("service client is not available")};
    }
};

// The port of a program without the service: never installed.
std::shared_ptr<CoreServicePort> make_unavailable_service_port();

// The program's port; the unavailable one until a client is set.
std::shared_ptr<CoreServicePort> core_service_port();
void set_core_service_port(std::shared_ptr<CoreServicePort> port);

}  // namespace norvane::manager
