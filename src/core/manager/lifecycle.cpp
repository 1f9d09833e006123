// The manager's state and the start, stop and restart flows in either mode.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <utility>

#include "libs/controller/mihomo.hpp"
#include "libs/logging/log.hpp"
#include "libs/logging/ring_buffer.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/manager/mixed_port_fallback.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/enhance/runtime/dns_reconcile.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::manager {

namespace {

// Runs the core in one of two modes, as a sidecar or through the service, and keeps the system
// proxy in step with it. A start decides the mode, launches, falls back from service to sidecar
// where that is allowed, and may later hand a sidecar over to the service. Flows that change the
// core take the lifecycle_ lock first, and the proxy is reset before a running core is stopped.
// Readiness is a generation number that is odd while a core is ready, so code that awaits in
// between can tell whether the same core still runs. An unset hook counts as success.
runtime::Task<Status> run_hook(const std::function<runtime::Task<Status>()>& hook) {
    if (!hook) co_return Status{};
    co_return co_await hook();
}

// A setting that was never stored counts as off.
runtime::Task<bool> tun_setting_on() {
    auto settings = co_await config::Config::pallow();
    co_return settings.latest()->enable_tun_mode.value_or(false);
}

// Puts the given cause under the core_not_ready kind, so the failure carries both its kind and the
// detailed reason.
Failure core_not_ready(std::string cause) {
    return sysproxy::make_failure(sysproxy::SystemProxyFailure::core_not_ready(), Failure(std::move(cause)));
}

}  // namespace

// Returns the facts from the installed reader if there is one, else the ones stored here. In both
// cases the mode is overwritten with the live one, so a snapshot doesn't carry a stale mode.
RunStateSnapshot RunState::snapshot() const {
    std::function<RunStateSnapshot()> read;
    {
        // The reader is copied under the lock and called after it is released, so it may take
        // locks of its own or come back to this object without a deadlock.
        std::lock_guard lock(mutex_);
        read = read_;
    }
    if (read) {
        RunStateSnapshot copy = read();
        copy.mode = mode();
        return copy;
    }
    std::lock_guard lock(mutex_);
    RunStateSnapshot copy = facts_;
    copy.mode = mode();
    return copy;
}

// The ordered JSON type keeps "kind" ahead of "detail" in the text. A kind other than StartFailed
// is written as "serviceCoreStopped".
std::string core_failure_json(const CoreFailure& failure) {
    nlohmann::ordered_json j;
    j["kind"] = failure.kind == CoreFailure::Kind::StartFailed ? "startFailed" : "serviceCoreStopped";
    j["detail"] = failure.detail;
    return j.dump();
}

CoreManager::CoreManager(CoreManagerOptions options) : options_(std::move(options)) {
    if (!options_.service) options_.service = make_unavailable_service_port();
}

CoreManager::~CoreManager() = default;

// The manager must be owned by a shared_ptr, because start_core_once calls shared_from_this to
// keep it alive for the handoff watch.
std::shared_ptr<CoreManager> CoreManager::create(CoreManagerOptions options) {
    return std::shared_ptr<CoreManager>(new CoreManager(std::move(options)));
}

// --- state ------------------------------------------------------------------

std::optional<CoreFailure> CoreManager::core_failure() const {
    std::lock_guard lock(failure_mutex_);
    return core_failure_;
}

CoreStartNote CoreManager::start_note() const {
    std::lock_guard lock(failure_mutex_);
    return start_note_;
}

void CoreManager::set_start_note_listener(std::function<void()> listener) {
    std::lock_guard lock(failure_mutex_);
    start_note_listener_ = std::move(listener);
}

// Stores the note and tells the listener, but only when the note differs from the stored one.
// Setting the same note twice therefore calls the listener once.
void CoreManager::set_start_note(CoreStartNote note) {
    std::function<void()> listener;
    {
        std::lock_guard lock(failure_mutex_);
        if (start_note_ == note) return;
        start_note_ = std::move(note);
        listener = start_note_listener_;
    }
    // Called after the lock is released, since a listener that reads start_note() would otherwise
    // lock failure_mutex_ a second time and hang.
    if (listener) listener();
}

// Mode check and store share the lock under which mark_core_running sets the mode and clears the
// failure. A failure that arrives late can't overwrite the state of a core that has since started.
void CoreManager::record_core_failure(CoreFailure failure) {
    std::lock_guard lock(failure_mutex_);
    // A core that runs again has nothing to explain.
    if (running_mode() == RunningMode::NotRunning) core_failure_ = std::move(failure);
}

// Moves to a new odd number, which means ready. From 4 it goes to (4 | 1) + 2 = 7, and from 7 to
// 9, so a new core gets a different number even if the old one was never marked as stopped.
std::uint64_t CoreManager::begin_generation() {
    std::uint64_t old = generation_.load(std::memory_order_acquire);
    std::uint64_t next;
    // A failed exchange reloads old, so the next number is worked out again from what another
    // thread stored.
    do {
        next = (old | 1) + 2;
    } while (!generation_.compare_exchange_weak(old, next, std::memory_order_acq_rel));
    return next;
}

// Callers begin the generation first, as start_core_by_service_with_config does, so that whoever
// sees the new mode also finds an odd number. The state is published even if the mode stays the
// same.
void CoreManager::mark_core_running(RunningMode mode) {
    RunningMode old = running_mode();
    if (old != mode) {
        NV_LOG_INFO(Core, "Core running mode changed: {} -> {}", notify::running_mode_text(old),
                    notify::running_mode_text(mode));
    }
    bool failed_note = false;
    {
        std::lock_guard lock(failure_mutex_);
        runstate::set_running_mode(mode);
        core_failure_.reset();
        failed_note = start_note_.kind == CoreStartNote::Kind::Failed;
    }
    // A core that runs (a handoff's, say) leaves no failed start to tell of.
    if (failed_note) set_start_note({});
    if (options_.publish) options_.publish(run_state_.snapshot());
}

// May be called repeatedly: a second call finds an even number and the mode already NotRunning, so
// it neither counts on nor publishes again.
void CoreManager::mark_core_not_running() {
    RunningMode old = running_mode();
    if (old != RunningMode::NotRunning) {
        NV_LOG_INFO(Core, "Core running mode changed: {} -> NotRunning", notify::running_mode_text(old));
    }
    std::uint64_t word = generation_.load(std::memory_order_acquire);
    // Clears the ready bit and counts on, for example from 7 to 6 + 2 = 8. An even number ends the
    // loop, so a core already marked as stopped keeps its number.
    while ((word & 1) && !generation_.compare_exchange_weak(word, (word & ~std::uint64_t{1}) + 2,
                                                            std::memory_order_acq_rel)) {
    }
    runstate::set_running_mode(RunningMode::NotRunning);
    if (old != RunningMode::NotRunning && options_.publish) options_.publish(run_state_.snapshot());
}

// The exchange hands back the old value, so of several callers just one sees false and gets the
// flag. The others fail at once with the busy text instead of queuing.
Status CoreManager::try_begin_update() {
    if (updating_.exchange(true, std::memory_order_acq_rel))
        return fail(std::string(config::kConfigUpdateBusy));
    return {};
}

// Frees the flag first and reconciles in a spawned task, so the caller doesn't wait for it and a
// failure there is only logged.
void CoreManager::release_update_flag() {
    updating_.store(false, std::memory_order_release);
    // Whatever the update changed, the DNS-override choice follows what the
    // runtime configuration could apply.
    runtime::spawn(
        []() -> runtime::Task<void> {
            if (auto reconciled = co_await config::reconcile_dns_override(); !reconciled) {
                NV_LOG_ERROR(Config, "{}", reconciled.error().render());
            }
        }(),
        "dns override reconciliation");
}

// The guard stops first, so that it doesn't go on restoring a proxy that points at a core already
// marked as stopped.
runtime::Task<void> CoreManager::stop_guard_and_mark_not_running() {
    if (options_.proxy.stop_guard) co_await options_.proxy.stop_guard();
    mark_core_not_running();
}

runtime::Task<Status> CoreManager::reset_system_proxy() {
    co_return co_await run_hook(options_.proxy.reset_with_retry);
}

// --- start ------------------------------------------------------------------

runtime::Task<ServiceStatus> CoreManager::refresh_service_state() {
    ServiceStatus status = co_await options_.service->refresh_run_state();
    // The user's allowance lives in the run state kept here; a service that
    // is not ready then reads as the sidecar allowed.
    if (status.state != ServiceState::Ready && run_state_.snapshot().sidecar_allowed) {
        status = {ServiceState::SidecarAllowed, {}};
    }
    co_return status;
}

// Chooses Service, Sidecar or Wait. With TUN on and the service not ready, a program without
// elevation first gives the service a limited time to come up. The setting and the service state
// are then read afresh, since both may have changed during the wait.
runtime::Task<CoreManager::Decision> CoreManager::decide_core_start() {
    CoreServicePort& service = *options_.service;
    const bool t1 = co_await tun_setting_on();
    ServiceStatus s1 = co_await refresh_service_state();
    const bool elevated = options_.is_admin && options_.is_admin();
    if (s1.state != ServiceState::Ready && t1) {
        if (!elevated) {
            RunStateSnapshot view = run_state_.snapshot();
            // Waiting is pointless if the service already reads as ready with nothing in flight,
            // or if it is stopped and won't start with Windows. The second case is recognised by
            // the reason's text, so that wording has to stay the same in both places.
            bool ready = view.service == notify::ServiceHealthKind::Ready && !view.op_in_flight;
            bool disabled =
                view.service == notify::ServiceHealthKind::Unavailable &&
                view.unavailable_reason.find(
                    "the Windows service is stopped and no longer starts with Windows") != std::string::npos;
            if (!ready && !disabled) {
                (void)co_await runtime::with_timeout(
                    service.wait_for_service_readiness(options_.service_wait_attempts,
                                                       options_.service_wait_interval),
                    options_.service_wait_limit);
            }
        } else {
            NV_LOG_INFO(Core, "service unavailable while app is elevated; starting sidecar immediately");
            // Elevated with TUN on and no service: the sidecar can run TUN itself.
            if (s1.state == ServiceState::NotInstalled) co_return Decision::Sidecar;
        }
    }
    const bool t2 = co_await tun_setting_on();
    if (t2) {
        ServiceStatus refreshed = co_await refresh_service_state();
        if (refreshed.state == ServiceState::NotInstalled) {
            // An earlier fallback must be cleared before a missing service is judged with TUN on;
            // if that fails, no core is chosen.
            if (auto cleared = co_await service.clear_service_fallback(); !cleared) co_return Decision::Wait;
        }
    }
    ServiceStatus s = co_await refresh_service_state();
    switch (s.state) {
        case ServiceState::Ready:
            co_return Decision::Service;
        case ServiceState::SidecarAllowed:
            co_return Decision::Sidecar;
        case ServiceState::NotInstalled:
            // Without the service a sidecar needs elevation to run TUN. With TUN on and no
            // elevation the answer is Wait; with TUN off, or with elevation, it is Sidecar.
            co_return (t2 && !elevated) ? Decision::Wait : Decision::Sidecar;
        default:
            co_return Decision::Wait;
    }
}

// Runs the start attempts and keeps the start note: Starting at first, then empty on success or
// Failed with the reason. Success doesn't prove that a core runs, because start_core_once also
// returns it when it waits for the service, so callers check the mode themselves.
// restart_core_inner and start_core_and_apply_proxy call this with lifecycle_ held.
runtime::Task<Status> CoreManager::start_core_inner(BusyPort busy) {
    if (notify::is_exiting()) co_return Status{};
    if (running_mode() != RunningMode::NotRunning) {
        NV_LOG_DEBUG(Core, "start_core called while a core is running; treated as no-op");
        co_return Status{};
    }
    set_start_note({CoreStartNote::Kind::Starting, {}});
    // What an earlier run left holds the port and the socket the new core needs.
    co_await end_leftover_cores();
    // A start, a move of the port and a retry, at most three moves: a
    // start that fails before any core runs (no core file, a core lock held
    // elsewhere) has no port to blame, and a port that is free is not moved.
    constexpr int kPortMoves = 3;
    Status outcome;
    for (int attempt = 0;; ++attempt) {
        // Taken before the attempt: if the count is unchanged afterwards, no launch was tried, and
        // the port can't be the cause.
        const std::uint64_t launches = core_launches_.load(std::memory_order_acquire);
        outcome = co_await start_core_once();
        // The limit is tested after the start, so attempts 0 to 3 make up to four starts with up
        // to three moves between them.
        if (outcome || busy == BusyPort::Keep || attempt >= kPortMoves ||
            running_mode() != RunningMode::NotRunning || notify::is_exiting() ||
            core_launches_.load(std::memory_order_acquire) == launches)
            break;
        StartPortRescue rescue = co_await rescue_failed_core_start();
        // What is known about the port's holder is added to the error, even if the port isn't
        // moved afterwards.
        if (rescue.held) outcome = fail(outcome.error().context(*rescue.held));
        if (rescue.failure) {
            record_mixed_port_fallback_failure(*rescue.failure);
            outcome = fail(outcome.error().context(fmt::format(
                "the mixed proxy port fallback did not rescue core startup: {}", rescue.failure->render())));
            break;
        }
        if (!rescue.moved) break;
        NV_LOG_WARN(Core, "Retrying core startup after mixed proxy port fallback ({}/{}): {}", attempt + 1,
                    kPortMoves, outcome.error().render());
    }
    // Runs after the last attempt, so a start that moved the port several times flushes its notice
    // once, on success and failure alike.
    flush_mixed_port_fallback_notice();
    if (outcome) {
        set_start_note({});
    } else {
        set_start_note({CoreStartNote::Kind::Failed, outcome.error().render()});
    }
    co_return outcome;
}

// Makes one attempt in the mode that decide_core_start picks. A failed service start may turn into
// a sidecar start, but only if the service gave no refusal or one that permits it, and
// ensure_allows_sidecar then agrees.
runtime::Task<Status> CoreManager::start_core_once() {
    Decision decision = co_await decide_core_start();
    if (decision == Decision::Wait) {
        co_await stop_guard_and_mark_not_running();
        RunStateSnapshot view = run_state_.snapshot();
        // An operation on the service is under way or the program is exiting, so having no core is
        // expected here and not reported as a failure.
        if (view.pending_action || view.op_in_flight || notify::is_exiting()) co_return Status{};
        std::string reason;
        if (view.service == notify::ServiceHealthKind::Unavailable) {
            reason = view.unavailable_reason;
        } else if (view.service == notify::ServiceHealthKind::VersionMismatch) {
            reason = "registered service is unavailable or incompatible";
        } else {
            // Other health kinds give no reason for a fallback, so the start ends quietly without
            // a core.
            co_return Status{};
        }
        // The fallback is withheld unless the service side confirms that a sidecar may run, as a
        // second core could otherwise meet one that is already running.
        if (auto allowed = co_await options_.service->ensure_allows_sidecar(); !allowed) {
            NV_LOG_WARN(Core, "Service unavailable ({}); Sidecar fallback withheld: {}", reason,
                        map_core_already_running(allowed.error()).render());
            co_return Status{};
        }
        co_return co_await start_sidecar_fallback(Failure(reason));
    }
    // The decision above may have waited a good while, and an exit begun meanwhile must not be met
    // by a new core.
    if (notify::is_exiting()) {
        mark_core_not_running();
        co_return Status{};
    }
    if (decision == Decision::Sidecar) {
        if (auto started = co_await start_core_by_sidecar(); !started) {
            co_await stop_guard_and_mark_not_running();
            co_return started;
        }
    } else {
        auto started = co_await start_core_by_service();
        if (!started) {
            Failure service_failure = started.error().failure;
            const auto& refusal = started.error().refusal;
            // A refusal with any other code is the service's own answer against a sidecar, so its
            // failure is returned as it stands.
            if (refusal && refusal->code != kRefusalSidecarAllowed) {
                co_await stop_guard_and_mark_not_running();
                co_return fail(std::move(service_failure));
            }
            if (auto allowed = co_await options_.service->ensure_allows_sidecar(); !allowed) {
                Failure unsafe = service_failure.context(fmt::format(
                    "Sidecar fallback was not safe: {}", map_core_already_running(allowed.error()).render()));
                // Keeps the joined reason in the run state, so that later snapshots show why
                // neither mode was possible.
                run_state_.update([&](RunStateSnapshot& f) { f.unavailable_reason = unsafe.message(); });
                co_await stop_guard_and_mark_not_running();
                co_return fail(std::move(unsafe));
            }
            NV_LOG_WARN(Core, "Service could not start the core; falling back to Sidecar: {}",
                        service_failure.render());
            if (auto fallback = co_await start_sidecar_fallback(service_failure); !fallback) {
                Failure wrapped = fallback.error().context(fmt::format(
                    "Sidecar fallback failed after Service failure: {}", service_failure.render()));
                co_await stop_guard_and_mark_not_running();
                co_return fail(std::move(wrapped));
            }
        }
    }
    // A sidecar that runs only because the service was not ready hands over
    // once the service is.
    if (running_mode() == RunningMode::Sidecar && co_await tun_setting_on() &&
        !run_state_.snapshot().sidecar_allowed && !handoff_watch_.exchange(true)) {
        NV_LOG_INFO(Core, "service not ready at startup; sidecar active, watching for handoff");
        runtime::spawn(watch_service_handoff(shared_from_this()), "service handoff watch");
    }
    co_return Status{};
}

// Gathers what a service start needs: the socket, the runtime file and a controller client pointed
// at that socket. A failure here carries no refusal, so start_core_once may still consider the
// sidecar.
runtime::Task<CoreManager::ServiceStart> CoreManager::start_core_by_service() {
    auto refused = [](Failure failure) -> ServiceStart {
        return std::unexpected(ServiceStartFailure{std::move(failure), std::nullopt});
    };
    auto socket = options_.service->core_controller_socket();
    if (!socket) co_return refused(socket.error());
    auto path = co_await config::generate_runtime_file();
    if (!path) co_return refused(path.error());
    auto mihomo = options_.controller ? options_.controller() : nullptr;
    if (!mihomo) co_return refused(Failure("controller client is not available"));
    // The client has to point at the service core's socket before that core starts, since the
    // steps after a start may already talk to it.
    if (auto pointed = mihomo->set_controller_pipe(socket->string()); !pointed)
        co_return refused(pointed.error());
    co_return co_await start_core_by_service_with_config(*path);
}

// Tries the start up to service_start_attempts times with a pause between tries. On success it
// opens a new generation, marks the mode and then starts the follow-up work, in that order.
runtime::Task<CoreManager::ServiceStart> CoreManager::start_core_by_service_with_config(
    std::filesystem::path path) {
    std::optional<ServiceStartRefusal> refusal;
    std::optional<Failure> last;
    for (int attempt = 0; attempt < options_.service_start_attempts; ++attempt) {
        if (attempt > 0) co_await runtime::sleep_for(options_.service_retry_pause);
        // Counted before the call, so a launch that fails still counts and lets start_core_inner
        // look at the port.
        core_launches_.fetch_add(1, std::memory_order_acq_rel);
        auto started = co_await options_.service->start_core(path, attempt);
        if (started) {
            // Drops the failure of an earlier try, because a failure left here is what makes the
            // function return an error below.
            last.reset();
            break;
        }
        last = started.error().failure;
        if (started.error().refusal) {
            refusal = started.error().refusal;
            const auto code = refusal->code;
            // These two codes settle the matter, so further tries are skipped. After any other
            // refusal the loop goes on.
            if (code == kRefusalSidecarAllowed || code == kRefusalFinal) break;
        }
    }
    if (last) co_return std::unexpected(ServiceStartFailure{std::move(*last), std::move(refusal)});
    begin_generation();
    mark_core_running(RunningMode::Service);
    // A watch begun before the mark would see no service core and end.
    options_.service->watch_owner_session();
    // During a profiles transaction the restore of the selected nodes is skipped.
    if (!in_profiles_transaction_.load(std::memory_order_acquire) && options_.restore_selected_nodes) {
        co_await options_.restore_selected_nodes();
    }
    options_.service->start_provider_cache_sync();
    co_return ServiceStart{};
}

// Records the service as unavailable and the sidecar as allowed, then starts the sidecar. The
// allowance is set before the start and withdrawn if the start fails.
runtime::Task<Status> CoreManager::start_sidecar_fallback(Failure cause) {
    if (notify::is_exiting()) co_return fail(cause.context("application exited before Sidecar fallback"));
    std::string reason = cause.render();
    bool refused = false;
    run_state_.update([&](RunStateSnapshot& f) {
        // Checked inside the update that makes the change, so a pending operation leaves the facts
        // untouched and the fallback is refused.
        if (f.op_in_flight || f.pending_action) {
            refused = true;
            return;
        }
        f.service = notify::ServiceHealthKind::Unavailable;
        f.unavailable_reason = reason;
        f.sidecar_allowed = true;
        f.pending_action.reset();
    });
    if (refused) co_return fail("cannot fall back while a service operation is pending");
    if (options_.publish) options_.publish(run_state_.snapshot());
    NV_LOG_WARN(Core, "Starting Sidecar with Service unavailable: {}", reason);
    auto started = co_await start_core_by_sidecar();
    if (started) {
        notify::post_notice(notify::NoticeStatus::ServiceCoreSidecarFallback, "");
        co_return Status{};
    }
    // Without this, refresh_service_state would keep reporting SidecarAllowed for a fallback that
    // never ran.
    if (run_state_.update([](RunStateSnapshot& f) { f.sidecar_allowed = false; }) && options_.publish) {
        options_.publish(run_state_.snapshot());
    }
    co_await stop_guard_and_mark_not_running();
    co_return fail(
        started.error().context(fmt::format("Service failure before Sidecar startup: {}", reason)));
}

// --- stop and restart ---------------------------------------------------------

runtime::Task<Status> CoreManager::stop_core_by_mode() {
    logging::clear_log_lines();
    switch (running_mode()) {
        case RunningMode::NotRunning:
            co_return Status{};
        case RunningMode::Sidecar:
            co_return co_await stop_sidecar_core();
        case RunningMode::Service: {
            // If the service can't stop its core, the mode stays Service, as that core may still
            // be running.
            if (auto stopped = co_await options_.service->stop_core(); !stopped) co_return stopped;
            mark_core_not_running();
            co_return Status{};
        }
    }
    co_return Status{};
}

// The proxy is reset while the core still runs, so the system isn't left pointing at a closed
// port. If the reset fails, the core is left running. With no core running, the reset is skipped.
runtime::Task<Status> CoreManager::stop_running_core() {
    if (running_mode() != RunningMode::NotRunning) {
        if (auto reset = co_await reset_system_proxy(); !reset) co_return reset;
    }
    co_return co_await stop_core_by_mode();
}

runtime::Task<Status> CoreManager::stop_core() {
    NV_LOG_DEBUG(Core, "stop_core mode={}", notify::running_mode_text(running_mode()));
    // Counted while it waits for the lock, also should the wait be abandoned.
    class Waiting {
    public:
        explicit Waiting(std::atomic<unsigned>& count) : count_(&count) { count.fetch_add(1); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting() { arrived(); }
        void arrived() {
            // The pointer is cleared on first use, so an explicit arrived() followed by the
            // destructor lowers the count just once.
            if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
        }

    private:
        std::atomic<unsigned>* count_;
    } waiting(stops_waiting_);
    auto guard = co_await lifecycle_.lock();
    // From here on the stop holds the lock and no longer counts as waiting, however long the stop
    // itself takes.
    waiting.arrived();
    co_return co_await stop_running_core();
}

runtime::Task<Status> CoreManager::reset_proxy_and_stop_sidecar() {
    if (auto reset = co_await reset_system_proxy(); !reset) co_return reset;
    co_return co_await stop_sidecar_core();
}

// Leaves the guard stopped and the mode NotRunning. If the proxy reset or the sidecar stop fails,
// it returns early and neither is done.
runtime::Task<Status> CoreManager::stop_sidecar_and_guard() {
    if (running_mode() == RunningMode::Sidecar) {
        if (auto stopped = co_await reset_proxy_and_stop_sidecar(); !stopped) co_return stopped;
    }
    co_await stop_guard_and_mark_not_running();
    co_return Status{};
}

// Takes the update flag before the lifecycle lock, so a restart during another update fails at
// once and doesn't queue behind it.
runtime::Task<Status> CoreManager::restart_core_exclusive() {
    if (auto taken = try_begin_update(); !taken) co_return taken;
    UpdateFlagHold release(this);
    co_return co_await restart_core_inner();
}

// Stop, start and proxy run under one hold of lifecycle_, so no other flow can slip in between. A
// failed stop prevents the start.
runtime::Task<Status> CoreManager::restart_core_inner(BusyPort busy) {
    auto guard = co_await lifecycle_.lock();
    if (auto stopped = co_await stop_running_core(); !stopped) co_return stopped;
    if (auto started = co_await start_core_inner(busy); !started) co_return started;
    // A start may report success while it waits for the service. After a restart that is a
    // failure, since the core that ran before is gone.
    if (running_mode() == RunningMode::NotRunning || !(readiness_generation() & 1)) {
        co_return fail("core did not become ready after restart");
    }
    co_return co_await apply_proxy_after_start();
}

// Unlike a restart, this accepts a start that ends without a ready core: it returns success and
// leaves the proxy alone.
runtime::Task<Status> CoreManager::start_core_and_apply_proxy(BusyPort busy) {
    auto guard = co_await lifecycle_.lock();
    if (auto started = co_await start_core_inner(busy); !started) co_return started;
    if (running_mode() != RunningMode::NotRunning && (readiness_generation() & 1)) {
        co_return co_await apply_proxy_after_start();
    }
    co_return Status{};
}

// Applies the proxy and its guard for the core that is ready now, and checks after each step that
// it is still the same core. If it isn't, the proxy is taken back.
runtime::Task<Status> CoreManager::apply_proxy_after_start() {
    const RunningMode mode = running_mode();
    const std::uint64_t token = readiness_generation();
    const bool service = mode == RunningMode::Service;
    const std::uint64_t owner = options_.service->owner_generation();
    if (!(token & 1) || mode == RunningMode::NotRunning) {
        co_return fail(core_not_ready("cannot apply system proxy before core readiness"));
    }
    // Comparing the number catches a quick restart that the mode alone would hide. If 7 was ready,
    // a stop makes it 8 and a new start 11: odd again, but not 7. In service mode the owner
    // generation must match as well.
    auto holds = [&] {
        std::uint64_t now = readiness_generation();
        return running_mode() == mode && (now & 1) && now == token &&
               (!service || options_.service->owner_generation() == owner);
    };
    // Stops the guard even if the reset failed, then reports the reset failure ahead of the
    // readiness text, as the system may still hold the proxy setting.
    auto give_up = [&](std::string text) -> runtime::Task<Status> {
        Status reset = co_await reset_system_proxy();
        if (options_.proxy.stop_guard) co_await options_.proxy.stop_guard();
        if (!reset) co_return reset;
        co_return fail(core_not_ready(std::move(text)));
    };
    if (auto applied = co_await run_hook(options_.proxy.apply); !applied) co_return applied;
    if (!holds()) co_return co_await give_up("core readiness changed while applying system proxy");
    if (auto guarded = co_await run_hook(options_.proxy.reapply_and_guard); !guarded) co_return guarded;
    if (!holds())
        co_return co_await give_up("core readiness changed while refreshing the system proxy guard");
    // Reached only when both checks passed, so the frontend isn't refreshed, nor an earlier
    // sidecar failure cleared, for a core that has already gone.
    notify::announce_frontend_refresh(notify::RefreshKind::Pallow);
    notify::pending_failure_store().clear_sidecar_failure();
    co_return Status{};
}

// --- handoff to the service ---------------------------------------------------

runtime::Task<CoreManager::HandoffStep> CoreManager::handoff_body() {
    if (run_state_.snapshot().sidecar_allowed) co_return HandoffStep::Done;
    if (auto probed = co_await options_.service->run_readiness_probe(); !probed)
        co_return HandoffStep::NotYet;
    RunStateSnapshot view = run_state_.snapshot();
    if (view.service != notify::ServiceHealthKind::Ready || view.op_in_flight) co_return HandoffStep::NotYet;
    if (!try_begin_update()) co_return HandoffStep::NotYet;
    UpdateFlagHold release(this);
    auto guard = co_await lifecycle_.lock();
    // Waiting for the lock gives other flows time to act, so mode, TUN setting and allowance are
    // looked at again before the sidecar is stopped.
    if (running_mode() != RunningMode::Sidecar) co_return HandoffStep::Done;
    if (!co_await tun_setting_on()) co_return HandoffStep::Done;
    if (run_state_.snapshot().sidecar_allowed) co_return HandoffStep::Done;
    NV_LOG_INFO(Core, "service became ready; handing off from sidecar to service");
    if (auto stopped = co_await reset_proxy_and_stop_sidecar(); !stopped) {
        NV_LOG_ERROR(Core, "failed to clear proxy before sidecar handoff: {}", stopped.error().render());
        co_return HandoffStep::Failed;
    }
    // Checks that the expected mode is running and ready before the proxy is applied. It serves
    // both the service start and the way back to the sidecar.
    auto ready_then_proxy = [this](RunningMode expected) -> runtime::Task<Status> {
        if (running_mode() != expected || !(readiness_generation() & 1)) {
            co_return fail("core did not become ready after start");
        }
        co_return co_await apply_proxy_after_start();
    };
    Status handed;
    if (auto by_service = co_await start_core_by_service(); !by_service) {
        handed = fail(std::move(by_service.error().failure));
    } else {
        handed = co_await ready_then_proxy(RunningMode::Service);
    }
    if (handed) {
        NV_LOG_INFO(Core, "handoff to service mode succeeded");
        co_return HandoffStep::Done;
    }
    NV_LOG_ERROR(Core, "handoff to service failed: {}", handed.error().render());
    // The service core may be running even though the handoff failed, for instance when only the
    // proxy step went wrong. It has to be gone before a sidecar starts.
    if (auto stopped = co_await stop_running_core(); !stopped) {
        NV_LOG_ERROR(Core, "failed to stop service before sidecar fallback: {}", stopped.error().render());
        co_return HandoffStep::Failed;
    }
    Status back = co_await start_core_by_sidecar();
    if (back) back = co_await ready_then_proxy(RunningMode::Sidecar);
    if (back) {
        NV_LOG_INFO(Core, "sidecar fallback became ready and restored proxy state");
        // Failed although a core runs again: the move to the service didn't work, and this result
        // keeps the watch from stopping a working sidecar once more.
        co_return HandoffStep::Failed;
    }
    NV_LOG_ERROR(Core, "sidecar fallback failed: {}", back.error().render());
    // No core runs now: the user learns both failures, and the page why.
    Failure both = describe_rollback_failure(handed.error(), back.error());
    if (auto cleared = co_await stop_sidecar_and_guard(); !cleared) {
        NV_LOG_ERROR(Core, "failed to clear proxy before sidecar rollback: {}",
                     describe_rollback_failure(back.error(), cleared.error()).render());
        both = describe_rollback_failure(both, cleared.error());
    }
    // Has to follow the stop above, because record_core_failure drops a failure while a mode other
    // than NotRunning is set.
    record_core_failure(CoreFailure{CoreFailure::Kind::StartFailed, both.render()});
    notify::post_notice(notify::NoticeStatus::CoreStartError, both.render());
    co_return HandoffStep::Failed;
}

// Tries the handoff until it is settled, the sidecar is gone, or the attempts or the time window
// run out. The self parameter is held by the coroutine and keeps the manager alive while the watch
// sleeps.
runtime::Task<void> CoreManager::watch_service_handoff(std::shared_ptr<CoreManager> self) {
    const auto began = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < options_.handoff_attempts; ++attempt) {
        // Tested before the pause, so a try that begins shortly before the window closes may still
        // finish after it.
        if (std::chrono::steady_clock::now() - began >= options_.handoff_window) {
            NV_LOG_INFO(Core, "service handoff window elapsed; staying in sidecar mode");
            break;
        }
        co_await runtime::sleep_for(options_.handoff_pause);
        if (running_mode() != RunningMode::Sidecar) break;
        HandoffStep step = co_await handoff_body();
        if (step == HandoffStep::NotYet) continue;
        if (step == HandoffStep::Failed) NV_LOG_WARN(Core, "handoff attempt failed; staying in sidecar mode");
        break;
    }
    // Every way out of the loop leads here, so a later sidecar start can set up a new watch.
    handoff_watch_.store(false, std::memory_order_release);
}

// --- the program's manager ------------------------------------------------------

namespace {
std::mutex g_manager_mutex;
std::shared_ptr<CoreManager> g_manager;
}  // namespace

// Blocks the calling thread until the stop ends or the limit passes. An empty result means the
// limit came first; otherwise the stop's own status is returned.
Status stop_program_core_blocking(std::chrono::steady_clock::duration limit) {
    auto stopped = runtime::global().block_on(runtime::run_within(core_manager()->stop_core(), limit));
    if (!stopped) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        // Whole seconds are written as such: 2000 ms gives "2 s", while 1500 ms stays "1500 ms".
        return fail(ms % 1000 == 0 ? fmt::format("it did not stop within {} s", ms / 1000)
                                   : fmt::format("it did not stop within {} ms", ms));
    }
    return *stopped;
}

// Creates a manager with default options on first use if none was set. Check and creation share
// the lock, so two threads can't each make one.
std::shared_ptr<CoreManager> core_manager() {
    std::lock_guard lock(g_manager_mutex);
    if (!g_manager) g_manager = CoreManager::create({});
    return g_manager;
}

// Holders of the former manager keep it alive through their own shared_ptr. After a null is set,
// the next core_manager() call creates a default one.
void set_core_manager(std::shared_ptr<CoreManager> manager) {
    std::lock_guard lock(g_manager_mutex);
    g_manager = std::move(manager);
}

}  // namespace norvane::manager
