#pragma once
// The core lifecycle manager: runs the mihomo core (as a sidecar child, or
// through the privileged service), knows when it is ready, stops and restarts
// it, and applies every change of the runtime configuration as one
// transaction (generate, check, write "quorvel.yaml", reload or restart).
//
// One manager per program (core_manager()); tests build their own with
// shorter durations. Two guards serialise the work: the update flag, taken
// without waiting by every operation that changes what the core runs (a
// second taker is refused), and the lifecycle lock, waited for around every
// start and stop. Lock order everywhere: the lifecycle lock is never held
// while the update flag is taken.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/draft/async_mutex.hpp"
#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/manager/run_state.hpp"
#include "src/core/manager/service_port.hpp"
#include "src/enhance/validation.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::controller {
class Mihomo;
}

namespace norvane::platform {
class ChildProcess;
}

namespace norvane::manager {

using runstate::RunningMode;
using ValidationOutcome = enhance::ValidationOutcome;

inline bool is_valid(const ValidationOutcome& outcome) {
    return outcome.status == ValidationOutcome::Status::Valid;
}

// Why the core is not running: {"kind": "startFailed" | "serviceCoreStopped", "detail": text}.
struct CoreFailure {
    enum class Kind : std::uint8_t { StartFailed, ServiceCoreStopped };
    Kind kind = Kind::StartFailed;
    std::string detail;
    friend bool operator==(const CoreFailure&, const CoreFailure&) = default;
};
std::string core_failure_json(const CoreFailure& failure);

// What the program tells of the core's start (the tray's tooltip says it):
// nothing while a core runs or none was asked for, that a start is under
// way, or why the last start failed, until the next one begins.
struct CoreStartNote {
    enum class Kind : std::uint8_t { None, Starting, Failed };
    Kind kind = Kind::None;
    // Failed: the failure as the log shows it.
    std::string cause;
    friend bool operator==(const CoreStartNote&, const CoreStartNote&) = default;
};

// The system-proxy steps around a start or stop; the system-proxy code
// installs them. Unset steps succeed without doing anything.
struct SystemProxyHooks {
    std::function<runtime::Task<Status>()> apply;
    std::function<runtime::Task<Status>()> reapply_and_guard;
    std::function<runtime::Task<Status>()> reset_with_retry;
    std::function<runtime::Task<void>()> stop_guard;
    // After the core ended on its own: stops the guard and takes off the
    // system proxy this program set, so nothing points at a dead port.
    std::function<runtime::Task<Status>()> release_after_core_end;
};

struct CoreManagerOptions {
    // Readiness of a new sidecar: probes, each bounded, spaced by the
    // interval; the start gives up after this many of them, but not while
    // the core still runs and the limit has not passed since its start (a
    // slow machine parsing a large profile takes its time).
    int readiness_attempts = 30;
    std::chrono::steady_clock::duration probe_timeout = std::chrono::milliseconds(400);
    std::chrono::steady_clock::duration probe_interval = std::chrono::milliseconds(100);
    std::chrono::steady_clock::duration readiness_limit = std::chrono::seconds(30);
    // How long a stopped sidecar gets to end on SIGTERM (taking down its TUN
    // device, routes and rules) before its group is killed.
    std::chrono::steady_clock::duration stop_wait = std::chrono::seconds(5);
    // How long a start or stop waits for the previous sidecar to be gone.
    std::chrono::steady_clock::duration keeper_wait = std::chrono::seconds(5);
    // Unforced updates closer than this to the last admitted one are skipped.
    std::chrono::steady_clock::duration debounce = std::chrono::milliseconds(300);
    // The clock of that debounce; tests move their own.
    std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
    // Service start: attempts and pause after a retryable failure.
    int service_start_attempts = 5;
    std::chrono::steady_clock::duration service_retry_pause = std::chrono::milliseconds(300);
    // How long the start at program start waits for another holder of the update flag.
    std::chrono::steady_clock::duration startup_flag_wait = std::chrono::seconds(30);
    // The wait for a service that TUN mode needs.
    int service_wait_attempts = 150;
    std::chrono::steady_clock::duration service_wait_interval = std::chrono::milliseconds(200);
    std::chrono::steady_clock::duration service_wait_limit = std::chrono::seconds(30);
    // Handoff watch: window, pause before each attempt, attempts.
    std::chrono::steady_clock::duration handoff_window = std::chrono::seconds(120);
    std::chrono::steady_clock::duration handoff_pause = std::chrono::seconds(2);
    int handoff_attempts = 61;

    // The controller client of the running core.
    std::function<std::shared_ptr<controller::Mihomo>()> controller;
    // The socket the sidecar serves its controller on.
    std::function<Result<std::filesystem::path>()> sidecar_socket;
    // Whether the program runs elevated (a non-elevated sidecar never runs TUN).
    std::function<bool()> is_admin;
    // Puts the current profile's saved node choices back after a start.
    std::function<runtime::Task<void>()> restore_selected_nodes;
    // Moves the saved node choices' generation on, so a restore still running
    // for the replaced profiles stops at its next check.
    std::function<void()> bump_selected_nodes_generation;
    SystemProxyHooks proxy;
    // Takes the lock that keeps two cores from running at once; the hold is
    // released by letting go of it, which happens once the sidecar has ended.
    // By default the machine-wide lock shared with the service (libs/service-ipc).
    std::function<Result<std::shared_ptr<void>>()> acquire_core_lock;
    // Where run-state changes are published (the front-end event by default).
    std::function<void(const RunStateSnapshot&)> publish;
    std::shared_ptr<CoreServicePort> service;
    // How many of the core's last output lines the notice of a core that
    // ended on its own carries.
    std::size_t ended_core_notice_lines = 10;
};

// Whether a start may move a mixed port another program holds (the
// fallback after a failed start). The listener-port save keeps the ports
// the user chose: a port taken meanwhile is its conflict to report.
enum class BusyPort : std::uint8_t { Move, Keep };

// The result of the profiles update with rollback.
struct ProfilesUpdateResult {
    // Committed: the new configuration runs and "profiles.yaml" is saved;
    // the update flag is still held and the caller releases it once
    // (release_update_flag). Otherwise `outcome` says why nothing changed.
    bool committed = false;
    std::optional<ValidationOutcome> outcome;
};

class CoreManager : public std::enable_shared_from_this<CoreManager> {
public:
    static std::shared_ptr<CoreManager> create(CoreManagerOptions options);
    ~CoreManager();
    CoreManager(const CoreManager&) = delete;
    CoreManager& operator=(const CoreManager&) = delete;

    // --- state ---------------------------------------------------------
    RunningMode running_mode() const { return run_state_.mode(); }
    RunState& run_state() { return run_state_; }
    // Odd while a started core generation is live.
    std::uint64_t readiness_generation() const { return generation_.load(std::memory_order_acquire); }
    std::optional<CoreFailure> core_failure() const;
    void record_core_failure(CoreFailure failure);
    CoreStartNote start_note() const;
    // Hears every change of start_note (the tray's tooltip shows it).
    void set_start_note_listener(std::function<void()> listener);
    std::optional<pid_t> sidecar_pid() const;

    // The update flag: taken without waiting; refused with config::kConfigUpdateBusy.
    Status try_begin_update();
    void release_update_flag();
    bool update_in_progress() const { return updating_.load(std::memory_order_acquire); }

    // --- lifecycle -----------------------------------------------------
    // Start with the system proxy, under the lifecycle lock.
    runtime::Task<Status> start_core_and_apply_proxy(BusyPort busy = BusyPort::Move);
    // Stop whatever runs (system proxy reset first), under the lifecycle lock.
    runtime::Task<Status> stop_core();
    // Restart under the update flag; refused while an update runs.
    runtime::Task<Status> restart_core_exclusive();
    // Restart for a holder of the update flag.
    runtime::Task<Status> restart_core_inner(BusyPort busy = BusyPort::Move);
    // The core start at program start.
    runtime::Task<Status> init();
    // Ends the cores an earlier run of this installation left running with
    // this data folder after its program had ended (as a stop ends a core,
    // within the stop wait), and logs each; every start does this first.
    runtime::Task<void> end_leftover_cores();

    // --- configuration ---------------------------------------------------
    runtime::Task<Result<ValidationOutcome>> update_config_with_force(bool force);
    runtime::Task<Status> update_runtime_config();
    // For holders of the update flag.
    runtime::Task<Result<ValidationOutcome>> generate_and_apply_config(
        std::optional<config::IProfiles> profiles);
    runtime::Task<Result<ValidationOutcome>> validate_and_apply_runtime();
    runtime::Task<Status> restore_previous_config(config::IProfiles previous);
    // `undo_files` puts back the files the caller replaced for `next`; it
    // runs on every path that does not commit, before any rollback.
    using ProfilesUndo = std::function<runtime::Task<Status>()>;
    runtime::Task<Result<ProfilesUpdateResult>> update_config_forced_with_profiles(
        config::IProfiles next, config::IProfiles previous, ProfilesUndo undo_files = {});
    // Chooses the core executable, saves the settings and applies the configuration.
    runtime::Task<Status> change_core(std::string name);

    // --- moves from the service to the sidecar ---------------------------
    // Goes on with a sidecar while the service cannot be used; failures are
    // kept in the sidecar failure record (with the reason, when given).
    runtime::Task<Status> continue_with_sidecar_exclusive(std::optional<std::string> reason);
    // Stops the core, removes the service and starts a sidecar in its place.
    runtime::Task<Status> uninstall_service_and_start_sidecar();

    // Steps shared with the other operations; the caller holds the lifecycle lock.
    // The one start every operation that needs a core goes through: after a
    // start that reached a core and failed, the mixed-port fallback moves a
    // port another program holds and the start is tried again.
    runtime::Task<Status> start_core_inner(BusyPort busy = BusyPort::Move);
    runtime::Task<Status> stop_running_core();
    runtime::Task<Status> apply_proxy_after_start();
    runtime::Task<draft::AsyncMutex::Guard> lock_lifecycle() { return lifecycle_.lock(); }

    const CoreManagerOptions& options() const { return options_; }

private:
    struct Sidecar;
    struct Keeper;
    enum class Decision : std::uint8_t { Service, Sidecar, Wait };
    enum class HandoffStep : std::uint8_t { NotYet, Done, Failed };

    explicit CoreManager(CoreManagerOptions options);

    void mark_core_running(RunningMode mode);
    void mark_core_not_running();
    std::uint64_t begin_generation();
    runtime::Task<void> stop_guard_and_mark_not_running();
    runtime::Task<Status> reset_system_proxy();

    // One try of the start: the decision, then the service or the sidecar.
    runtime::Task<Status> start_core_once();
    runtime::Task<Decision> decide_core_start();
    runtime::Task<ServiceStatus> refresh_service_state();
    runtime::Task<Status> start_core_by_sidecar();
    // A failed start carries the service's refusal, when there was one.
    using ServiceStart = std::expected<void, ServiceStartFailure>;
    runtime::Task<ServiceStart> start_core_by_service();
    runtime::Task<ServiceStart> start_core_by_service_with_config(std::filesystem::path path);
    runtime::Task<Status> start_sidecar_fallback(Failure cause);
    runtime::Task<Status> probe_sidecar_readiness(int number);
    runtime::Task<Status> wait_for_sidecar_exit();
    runtime::Task<Status> stop_sidecar_core();
    // SIGTERM to the child's group, the stop wait for its end, then SIGKILL.
    runtime::Task<Status> end_sidecar_child(std::shared_ptr<platform::ChildProcess> child, pid_t pid);
    runtime::Task<Status> stop_core_by_mode();
    runtime::Task<Status> reset_proxy_and_stop_sidecar();
    runtime::Task<Status> stop_sidecar_and_guard();
    void on_sidecar_exit(std::uint64_t generation, pid_t pid, std::optional<int> code,
                         std::optional<int> signal);
    runtime::Task<void> clear_ended_sidecar(pid_t pid, std::string ending, std::vector<std::string> lines);
    // Holds `self` so that the manager outlives the watch.
    runtime::Task<void> watch_service_handoff(std::shared_ptr<CoreManager> self);
    runtime::Task<HandoffStep> handoff_body();

    runtime::Task<Result<ValidationOutcome>> update_config_and_reload();
    runtime::Task<Status> reload_or_restart(std::filesystem::path path);
    runtime::Task<Status> reload_core_config(std::string path);
    runtime::Task<Status> apply_config_by_service(std::filesystem::path path);
    runtime::Task<ServiceStageResult> stage_with_confirmation(std::filesystem::path path);
    bool check_update_debounce();

    CoreManagerOptions options_;
    RunState run_state_;
    std::atomic<std::uint64_t> generation_{0};
    void set_start_note(CoreStartNote note);
    // Cores asked to run: sidecars spawned, and start requests to the service.
    std::atomic<std::uint64_t> core_launches_{0};

    mutable std::mutex failure_mutex_;
    std::optional<CoreFailure> core_failure_;
    CoreStartNote start_note_;
    std::function<void()> start_note_listener_;
    mutable std::mutex sidecar_mutex_;
    std::shared_ptr<Sidecar> sidecar_;
    std::shared_ptr<Keeper> keeper_;
    draft::AsyncMutex lifecycle_;
    std::atomic<bool> updating_{false};
    std::atomic<bool> handoff_watch_{false};
    // Stops waiting for the lifecycle lock: a start still waiting for its
    // core's answer gives up for them rather than keep them waiting.
    std::atomic<unsigned> stops_waiting_{0};
    // Set while the profiles update applies its configuration: starts then
    // leave the node choices to it.
    std::atomic<bool> in_profiles_transaction_{false};
    std::atomic<std::int64_t> last_update_{0};
    std::atomic<bool> has_last_update_{false};
};

// Gives the update flag back at the end of a scope (also when the task is
// dropped), unless it was handed on to the caller.
class UpdateFlagHold {
public:
    explicit UpdateFlagHold(CoreManager* manager) : manager_(manager) {}
    ~UpdateFlagHold() {
        if (manager_) manager_->release_update_flag();
    }
    UpdateFlagHold(const UpdateFlagHold&) = delete;
    UpdateFlagHold& operator=(const UpdateFlagHold&) = delete;
    void hand_on() { manager_ = nullptr; }

private:
    CoreManager* manager_;
};

// The program's manager, built on first use with the program's hooks.
std::shared_ptr<CoreManager> core_manager();
// Installs the program's manager (the setup hook does, once).
void set_core_manager(std::shared_ptr<CoreManager> manager);
// Stops the program's core from a thread outside the task runtime, waiting at
// most `limit`: a core that does not stop must never keep the program from
// ending or an installer from running. Past the limit the stop goes on to
// its end by itself, so the system proxy is never left half reset.
Status stop_program_core_blocking(std::chrono::steady_clock::duration limit);

// Combines a failed change with the failure of the rollback that followed:
// a system-proxy rollback failure stays outermost (its code reaches the
// command layer), otherwise the change's failure does; a partial
// system-proxy write found in either stays findable.
Failure describe_rollback_failure(const Failure& primary, const Failure& rollback);

// Turns TUN off in a runtime configuration text ("tun": {"enable": false},
// every other key in place).
Result<std::string> disable_sidecar_tun(std::string_view yaml);

// The "core.alreadyRunning" text for a refusal that names a still-running
// core; any other failure comes back unchanged.
Failure map_core_already_running(Failure failure);

}  // namespace norvane::manager
