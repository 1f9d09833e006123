#pragma once
// How the core is run and what is known of the privileged service: one
// process-wide record, changed only through the mutators below, each of
// which publishes a fresh snapshot once its lock is released. One service
// operation (install, probe, repair) runs at a time: the operation guard.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/notify/run_state_view.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::runstate {

using notify::PendingAction;
using notify::RunStateView;
using notify::ServiceHealthKind;

struct ServiceHealth {
    ServiceHealthKind kind = ServiceHealthKind::Unknown;
    // Only for Unavailable.
    std::string reason;

    static ServiceHealth unavailable(std::string reason) {
        return {ServiceHealthKind::Unavailable, std::move(reason)};
    }
    friend bool operator==(const ServiceHealth&, const ServiceHealth&) = default;
};

// "Ready", "Unavailable(\"reason\")", ...
std::string debug_string(const ServiceHealth& health);
// "Install", "Uninstall", "Reinstall", "ForceReinstall"
std::string_view pending_action_name(PendingAction action);

enum class ServiceStateKind : std::uint8_t {
    Checking,
    Ready,
    NotInstalled,
    NeedsReinstall,
    InstallRequired,
    UninstallRequired,
    ReinstallRequired,
    ForceReinstallRequired,
    SidecarAllowed,
    Unavailable,
};

struct ServiceState {
    ServiceStateKind kind = ServiceStateKind::Checking;
    std::string reason;
    friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

std::string debug_string(const ServiceState& state);
// Pending action first, then the sidecar allowance, then the health.
ServiceState service_state_of(const RunStateView& view);

// What a change of the run state reaches beyond the record itself.
struct RunStateHooks {
    // The front-end event and the running-mode text; called after every change.
    std::function<void(const RunStateView&)> publish;
    // The TUN consistency check, started by every publication.
    std::function<void()> tun_check;
    // Whether the program runs with administrator rights.
    std::function<bool()> is_admin;
    // Mirrors the running mode for code that reads it without this record.
    std::function<void(RunningMode)> mode_changed;
    // Where the mode is kept when others change it too (the core manager);
    // without it this record keeps its own.
    std::function<RunningMode()> current_mode;
};

class RunState {
public:
    class OperationGuard {
    public:
        OperationGuard() = default;
        OperationGuard(OperationGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        OperationGuard& operator=(OperationGuard&& other) noexcept;
        OperationGuard(const OperationGuard&) = delete;
        OperationGuard& operator=(const OperationGuard&) = delete;
        ~OperationGuard() { release(); }
        // Ends the operation: clears the flag, wakes the waiters, publishes.
        void release();

    private:
        friend class RunState;
        explicit OperationGuard(RunState* state) : state_(state) {}
        RunState* state_ = nullptr;
    };

    explicit RunState(RunStateHooks hooks);
    ~RunState();
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    RunStateView snapshot() const;
    RunningMode mode() const { return hooks_.current_mode ? hooks_.current_mode() : mode_.load(); }
    void publish();
    // The program installs the TUN check once its features are set up, after
    // this record may already be publishing.
    void set_tun_check(std::function<void()> check);

    void set_running_mode(RunningMode mode);
    void set_service_health(ServiceHealth health);
    // Returns whether the sidecar was allowed before.
    bool set_pending_action(PendingAction action);
    void apply_service_state(const ServiceState& state);
    Status allow_sidecar_from_service_state();
    bool revoke_sidecar_allowance();
    bool restore_sidecar_allowance();
    Status request_service_install();
    Status record_sidecar_fallback(std::string reason);
    std::uint64_t claim_write_epoch();
    // Applies a probe's reading unless a write arrived since `epoch`; returns
    // the health that stands afterwards.
    ServiceHealth record_probed_health(ServiceHealth health, std::uint64_t epoch);

    // The record as the core manager edits it: the service facts are
    // replaced as `change` leaves them (mode, admin and operation flags are
    // not written). Publishes when something changed.
    bool edit_facts(const std::function<void(notify::RunStateFacts&)>& change);
    notify::RunStateFacts facts() const;

    // Fails with "service operation already running".
    Result<OperationGuard> begin_service_operation();
    // The view once no service operation is in flight.
    runtime::Task<RunStateView> refresh_run_state_view();
    runtime::Task<ServiceState> settled_service_state();

private:
    struct Waiter;
    struct Stored {
        ServiceHealth health;
        std::optional<PendingAction> pending;
        bool sidecar_allowed = false;
    };
    static std::string debug_string(const Stored& stored);
    void end_operation();

    RunStateHooks hooks_;
    std::mutex tun_check_mutex_;
    mutable std::mutex mutex_;
    Stored stored_;
    std::uint64_t write_epoch_ = 0;
    std::atomic<RunningMode> mode_{RunningMode::NotRunning};
    std::atomic<bool> op_in_flight_{false};
    std::mutex waiters_mutex_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The program's run state: publishes to the main web view.
RunState& run_state();

}  // namespace norvane::runstate
