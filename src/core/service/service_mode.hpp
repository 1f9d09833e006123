#pragma once
// Running the core through the privileged service: the start with a fresh
// owner session, the stop, the owner monitor that notices when the session
// is lost and the recovery that follows, and the core's log lines from the
// service. One instance holds the owner session and its generation counter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/draft/async_mutex.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/service-ipc/client.hpp"
#include "libs/service-ipc/session.hpp"
#include "src/core/runstate/run_state.hpp"
#include "src/core/service/runtime_files.hpp"
#include "src/utils/notify/notice_status.hpp"

namespace norvane::service {

struct ServiceSessionCapabilities {
    bool supports_runtime_staging = false;
    bool supports_provider_caches = false;
    bool supports_runtime_files = false;
    friend bool operator==(const ServiceSessionCapabilities&, const ServiceSessionCapabilities&) = default;
};

// Epoch 2: staging from revision 2, provider caches from 3, runtime files from 6.
ServiceSessionCapabilities capabilities_of(const service_ipc::ProtocolVersion& version);

struct OwnerSession {
    std::string token;
    std::uint64_t generation = 0;
    ServiceSessionCapabilities capabilities;
};

struct ServiceStartRefusal {
    std::uint16_t code = 0;
    std::string core_path;
    std::string message;
    // "failed to start Service core at {} (code {}): {}"
    std::string display() const;
};

// A failed start attempt; `final` ends the caller's retries.
struct ServiceStartError {
    Failure failure;
    std::optional<ServiceStartRefusal> refusal;
    bool final = false;
};
using ServiceStartResult = std::expected<void, ServiceStartError>;

enum class OwnerLossReason : std::uint8_t { Displaced, SameOwnerFailure, TransportFailure };
std::string_view owner_loss_reason_name(OwnerLossReason reason);

// 64 lower-case hexadecimal digits from the system's random source.
Result<std::string> generate_owner_session_token();

// "sudo chown -R uid:gid '<folder>'" for a Unix identity; nothing for a Windows one.
std::optional<std::string> owner_repair_command(const service_ipc::OwnerCredentials& credentials);

// What the service operations need of the rest of the program.
struct ServiceModeDeps {
    service_ipc::ServiceEndpoint endpoint;
    runstate::RunState* run_state = nullptr;
    // The lock the core manager holds around starts and stops; taken here by the recovery.
    std::function<runtime::Task<draft::AsyncMutex::Guard>()> lock_core_operations;
    std::function<Result<service_ipc::OwnerCredentials>()> ensure_owner_token;
    std::function<runtime::Task<Result<service_ipc::RuntimePayload>>(std::string config_file)>
        build_runtime_bundle;
    // The readiness probe recorded in the run state.
    std::function<runtime::Task<Status>()> readiness_probe;
    // Whether the core's own controller still answers.
    std::function<runtime::Task<Status>()> core_answers;
    // Turns the system proxy off (with the writer's own retries).
    std::function<runtime::Task<Status>()> reset_system_proxy;
    std::function<runtime::Task<void>()> stop_proxy_guard;
    std::function<void(std::string)> record_core_stop_reason;
    std::function<void(notify::NoticeStatus)> send_notice;
    // The notices the front-end takes once: the service's call for a
    // repair, and the reason of the last fall-back to the sidecar.
    std::function<void(bool)> set_repair_pending;
    std::function<void()> clear_fallback_notice;
    std::function<runtime::Task<Status>()> update_tray;
    std::chrono::steady_clock::duration monitor_interval = std::chrono::seconds(5);
    std::chrono::steady_clock::duration proxy_clear_pause = std::chrono::milliseconds(100);
};

class ServiceMode;

// The program's instance; none until the program installs it.
std::shared_ptr<ServiceMode> service_mode();
void set_service_mode(std::shared_ptr<ServiceMode> mode);

// Held while the core is started, stopped or reconfigured.
draft::AsyncMutex& core_operation_lock();

class ServiceMode : public std::enable_shared_from_this<ServiceMode> {
public:
    explicit ServiceMode(ServiceModeDeps deps);

    // --- owner session ---
    std::optional<OwnerSession> owner_session() const;
    // Fails with "service owner session is not active".
    Result<service_ipc::SessionHandleRequest> require_owner_session() const;
    std::uint64_t readiness_generation() const { return readiness_generation_.load(); }
    // Owner monitors that have not ended yet.
    unsigned running_monitors() const { return running_monitors_.load(); }

    // --- start ---
    // One attempt of the core manager's series (attempt counts from 0).
    runtime::Task<ServiceStartResult> service_start_attempt(std::string config_file, unsigned attempt,
                                                            unsigned max_attempts);
    runtime::Task<ServiceStartResult> start_with_existing_service(std::string config_file);
    runtime::Task<ServiceSessionCapabilities> probe_service_capabilities();

    // --- stop, monitor, recovery ---
    // The caller holds the core operation lock.
    runtime::Task<Status> stop_core_by_service();
    // Starts a monitor of the owner session. After a successful start it is
    // called by whoever marks the core as running in service mode, once it has.
    void spawn_owner_monitor();
    runtime::Task<void> check_service_owner_session(std::uint64_t generation,
                                                    std::optional<service_ipc::ServiceStatusSnapshot> sample,
                                                    OwnerLossReason reason);
    // The caller holds the core operation lock.
    runtime::Task<void> recover_after_owner_loss_while_locked(OwnerLossReason reason);

    // The system proxy through the service, only while our session holds:
    // fails with "service owner session is not active" otherwise.
    runtime::Task<Result<service_ipc::ProxyApplyOutcome>> set_system_proxy_by_service(values::JsonValue mode);

    // --- the core's log lines while the service runs it ---
    runtime::Task<std::vector<std::string>> service_log_lines();
    // The whole current log of the core the service runs, as bytes.
    runtime::Task<Result<std::vector<std::uint8_t>>> core_log_snapshot();
    // The rotation of the log the service writes for our core (size in KiB);
    // a non-zero reply code fails with the service's message.
    runtime::Task<Status> update_service_writer(std::uint64_t max_size_kib, std::uint64_t max_count);

    // --- files back from the service ---
    Result<service_ipc::OwnerCredentials> owner_credentials() const { return deps_.ensure_owner_token(); }
    // A reader of one runtime file with the current credentials and session.
    ChunkReader runtime_file_reader(service_ipc::OwnerCredentials credentials,
                                    service_ipc::SessionHandleRequest session, std::string destination) const;
    // Replaces local geo databases older than the service's copies; never fails.
    runtime::Task<void> fetch_service_runtime_files();

    // --- notices the front-end takes once ---
    std::optional<std::string> take_owner_notice();

private:
    runtime::Task<void> run_owner_monitor(std::uint64_t generation);
    void clear_owner_session();
    void report_service_core_stop(const service_ipc::ServiceStatusSnapshot& status);
    void notice(notify::NoticeStatus status);
    void mark_core_not_running();

    ServiceModeDeps deps_;
    mutable std::mutex session_mutex_;
    std::optional<OwnerSession> session_;
    std::atomic<std::uint64_t> readiness_generation_{0};
    std::atomic<unsigned> running_monitors_{0};
    std::mutex owner_notice_mutex_;
    std::optional<std::string> owner_notice_;
};

}  // namespace norvane::service
