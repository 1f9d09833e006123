/*
 * Holds the service's health, a pending action and a sidecar allowance as one record under mutex_,
 * beside an atomic running mode and an operation flag. A setter changes the record under the lock,
 * lets go of it, and then publishes a fresh snapshot through the hooks. The write epoch protects
 * newer writes from slow probes: claim_write_epoch is called before probing and
 * record_probed_health takes the number afterwards. begin_service_operation hands out a guard, and
 * releasing it wakes the coroutines that wait in refresh_run_state_view.
 */
#include "src/core/runstate/run_state.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/platform/this_process.hpp"

namespace norvane::runstate {

namespace asio = boost::asio;

namespace {

std::string_view health_name(ServiceHealthKind kind) {
    switch (kind) {
        case ServiceHealthKind::Unknown:
            return "Unknown";
        case ServiceHealthKind::Ready:
            return "Ready";
        case ServiceHealthKind::NotInstalled:
            return "NotInstalled";
        case ServiceHealthKind::VersionMismatch:
            return "VersionMismatch";
        case ServiceHealthKind::Unavailable:
            return "Unavailable";
    }
    return "Unknown";
}

// Escapes only quotes and backslashes, so a"b becomes "a\"b" while control characters pass through
// unchanged.
std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Unknown is left out as well as Ready, so the sidecar cannot be allowed on the strength of a
// health that has not been determined.
bool needs_attention_health(ServiceHealthKind kind) {
    return kind == ServiceHealthKind::NotInstalled || kind == ServiceHealthKind::VersionMismatch ||
           kind == ServiceHealthKind::Unavailable;
}

}  // namespace

std::string debug_string(const ServiceHealth& health) {
    if (health.kind == ServiceHealthKind::Unavailable)
        return fmt::format("Unavailable({})", quote_debug(health.reason));
    return std::string(health_name(health.kind));
}

std::string debug_string(const ServiceState& state) {
    // Indexed by the numeric value of the kind, so the order must match the enum, and a new kind
    // needs its name at the same position.
    static constexpr std::string_view names[] = {"Checking",          "Ready",
                                                 "NotInstalled",      "NeedsReinstall",
                                                 "InstallRequired",   "UninstallRequired",
                                                 "ReinstallRequired", "ForceReinstallRequired",
                                                 "SidecarAllowed",    "Unavailable"};
    auto name = names[static_cast<std::size_t>(state.kind)];
    if (state.kind == ServiceStateKind::Unavailable)
        return fmt::format("{}({})", name, quote_debug(state.reason));
    return std::string(name);
}

// Reduces the view to one state by precedence: a pending action hides the allowance, and the
// allowance hides the health. NotInstalled with a pending Install gives InstallRequired; with the
// allowance and nothing pending it gives SidecarAllowed.
ServiceState service_state_of(const RunStateView& view) {
    if (view.pending_action) {
        switch (*view.pending_action) {
            case PendingAction::Install:
                return {ServiceStateKind::InstallRequired, {}};
            case PendingAction::Uninstall:
                return {ServiceStateKind::UninstallRequired, {}};
            case PendingAction::Reinstall:
                return {ServiceStateKind::ReinstallRequired, {}};
            case PendingAction::ForceReinstall:
                return {ServiceStateKind::ForceReinstallRequired, {}};
        }
    }
    if (view.sidecar_allowed) return {ServiceStateKind::SidecarAllowed, {}};
    switch (view.service) {
        case ServiceHealthKind::Unknown:
            return {ServiceStateKind::Checking, {}};
        case ServiceHealthKind::Ready:
            return {ServiceStateKind::Ready, {}};
        case ServiceHealthKind::NotInstalled:
            return {ServiceStateKind::NotInstalled, {}};
        case ServiceHealthKind::VersionMismatch:
            return {ServiceStateKind::NeedsReinstall, {}};
        case ServiceHealthKind::Unavailable:
            return {ServiceStateKind::Unavailable, view.service_unavailable_reason.value_or("")};
    }
    return {};
}

// One task waiting for the end of a service operation.
struct RunState::Waiter {
    // The capacity of one lets end_operation leave its signal even when the coroutine has not yet
    // reached async_receive. Without the buffer that wake-up would be lost.
    explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

// The operation held so far is ended before the other is taken over. The self-check keeps a move
// onto itself from ending its own operation.
RunState::OperationGuard& RunState::OperationGuard::operator=(OperationGuard&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

void RunState::OperationGuard::release() {
    // The pointer is cleared before the call, so a second release does nothing and one guard ends
    // its operation once.
    if (auto* s = std::exchange(state_, nullptr)) s->end_operation();
}

RunState::RunState(RunStateHooks hooks) : hooks_(std::move(hooks)) {}
RunState::~RunState() = default;

// Gives text such as StoredService { health: NotInstalled, pending: Some(Install),
// sidecar_allowed: false }, used in the refusal message of allow_sidecar_from_service_state.
std::string RunState::debug_string(const Stored& stored) {
    std::string pending = "None";
    if (stored.pending) pending = fmt::format("Some({})", pending_action_name(*stored.pending));
    return fmt::format("StoredService {{ health: {}, pending: {}, sidecar_allowed: {} }}",
                       runstate::debug_string(stored.health), pending, stored.sidecar_allowed);
}

// The four stored fields are copied under one lock and so agree with each other. The mode,
// administrator flag and operation flag are read after it is released and may be slightly newer;
// this also keeps the is_admin hook from running under mutex_.
RunStateView RunState::snapshot() const {
    notify::RunStateFacts facts;
    {
        std::lock_guard lock(mutex_);
        facts.service = stored_.health.kind;
        facts.unavailable_reason = stored_.health.reason;
        facts.pending_action = stored_.pending;
        facts.sidecar_allowed = stored_.sidecar_allowed;
    }
    facts.mode = mode();
    facts.is_admin = hooks_.is_admin ? hooks_.is_admin() : false;
    facts.op_in_flight = op_in_flight_.load();
    return notify::make_run_state_view(facts);
}

notify::RunStateFacts RunState::facts() const {
    notify::RunStateFacts f;
    {
        std::lock_guard lock(mutex_);
        f.service = stored_.health.kind;
        f.unavailable_reason = stored_.health.reason;
        f.pending_action = stored_.pending;
        f.sidecar_allowed = stored_.sidecar_allowed;
    }
    f.mode = mode();
    f.is_admin = hooks_.is_admin ? hooks_.is_admin() : false;
    f.op_in_flight = op_in_flight_.load();
    return f;
}

// Lets a caller change several stored fields in one step. The callback runs with mutex_ held, so
// it should be short and not call back into methods that take that lock. Of its edits only the
// health, reason, pending action and allowance are kept; changes to op_in_flight or the other
// facts are dropped.
bool RunState::edit_facts(const std::function<void(notify::RunStateFacts&)>& change) {
    {
        std::lock_guard lock(mutex_);
        notify::RunStateFacts f;
        f.service = stored_.health.kind;
        f.unavailable_reason = stored_.health.reason;
        f.pending_action = stored_.pending;
        f.sidecar_allowed = stored_.sidecar_allowed;
        f.op_in_flight = op_in_flight_.load();
        change(f);
        Stored next{ServiceHealth{f.service, f.unavailable_reason}, f.pending_action, f.sidecar_allowed};
        // An edit that changes nothing neither publishes nor advances the epoch, so a running
        // probe stays valid.
        if (next.health == stored_.health && next.pending == stored_.pending &&
            next.sidecar_allowed == stored_.sidecar_allowed)
            return false;
        stored_ = std::move(next);
        ++write_epoch_;
    }
    publish();
    return true;
}

void RunState::set_tun_check(std::function<void()> check) {
    std::lock_guard lock(tun_check_mutex_);
    hooks_.tun_check = std::move(check);
}

void RunState::publish() {
    // The callback is copied under its lock and called outside it, so it can run long or replace
    // itself through set_tun_check without blocking.
    std::function<void()> tun_check;
    {
        std::lock_guard lock(tun_check_mutex_);
        tun_check = hooks_.tun_check;
    }
    // Runs before the snapshot is taken, so changes the check makes to the state already show in
    // the published view.
    if (tun_check) tun_check();
    if (hooks_.publish) hooks_.publish(snapshot());
}

// Publishes even when the mode stays the same, and leaves the epoch alone because the stored
// service record is not touched.
void RunState::set_running_mode(RunningMode mode) {
    // Mirrors go down before the mode leaves the running states and up only
    // after it entered one, so no reader sees "running" with NotRunning stored.
    if (mode == RunningMode::NotRunning && hooks_.mode_changed) hooks_.mode_changed(mode);
    mode_.store(mode);
    if (mode != RunningMode::NotRunning && hooks_.mode_changed) hooks_.mode_changed(mode);
    publish();
}

// A direct health report settles the matter: it also clears any pending action and the sidecar
// allowance.
void RunState::set_service_health(ServiceHealth health) {
    {
        std::lock_guard lock(mutex_);
        // Advanced before the equality test, so even a repeated report makes an older probe stale.
        ++write_epoch_;
        if (stored_.health == health && !stored_.pending && !stored_.sidecar_allowed) return;
        stored_.health = std::move(health);
        stored_.sidecar_allowed = false;
        stored_.pending.reset();
    }
    publish();
}

// Returns whether the call withdrew a sidecar allowance. With the allowance set, requesting
// Install returns true; the same request again finds nothing to change and returns false.
bool RunState::set_pending_action(PendingAction action) {
    bool was_allowed = false;
    {
        std::lock_guard lock(mutex_);
        ++write_epoch_;
        if (stored_.pending == action && !stored_.sidecar_allowed) return false;
        was_allowed = stored_.sidecar_allowed;
        stored_.pending = action;
        stored_.sidecar_allowed = false;
    }
    publish();
    return was_allowed;
}

// Goes the opposite way to service_state_of, turning a single state back into stored fields
// through the setters.
void RunState::apply_service_state(const ServiceState& state) {
    switch (state.kind) {
        case ServiceStateKind::InstallRequired:
            set_pending_action(PendingAction::Install);
            return;
        case ServiceStateKind::UninstallRequired:
            set_pending_action(PendingAction::Uninstall);
            return;
        case ServiceStateKind::ReinstallRequired:
            set_pending_action(PendingAction::Reinstall);
            return;
        case ServiceStateKind::ForceReinstallRequired:
            set_pending_action(PendingAction::ForceReinstall);
            return;
        case ServiceStateKind::Checking:
            set_service_health({});
            return;
        case ServiceStateKind::Ready:
            set_service_health({ServiceHealthKind::Ready, {}});
            return;
        case ServiceStateKind::NotInstalled:
            set_service_health({ServiceHealthKind::NotInstalled, {}});
            return;
        case ServiceStateKind::NeedsReinstall:
            set_service_health({ServiceHealthKind::VersionMismatch, {}});
            return;
        case ServiceStateKind::Unavailable:
            set_service_health(ServiceHealth::unavailable(state.reason));
            return;
        // No setter covers this state, so it is handled after the switch, where the health is left
        // as it was.
        case ServiceStateKind::SidecarAllowed:
            break;
    }
    {
        std::lock_guard lock(mutex_);
        ++write_epoch_;
        if (stored_.sidecar_allowed && !stored_.pending) return;
        stored_.sidecar_allowed = true;
        stored_.pending.reset();
    }
    publish();
}

// Allowed in two situations: a pending Install is passed over, or nothing is pending or allowed
// yet and the health needs attention. VersionMismatch alone qualifies; VersionMismatch with a
// pending Reinstall does not.
Status RunState::allow_sidecar_from_service_state() {
    {
        std::lock_guard lock(mutex_);
        // begin_service_operation sets this flag under the same mutex, so no operation can start
        // between this check and the write below.
        if (op_in_flight_.load()) return fail("service operation already running");
        bool permitted =
            stored_.pending == PendingAction::Install ||
            (!stored_.pending && !stored_.sidecar_allowed && needs_attention_health(stored_.health.kind));
        if (!permitted)
            return fail(
                fmt::format("sidecar cannot be allowed from service state {}", debug_string(stored_)));
        stored_.sidecar_allowed = true;
        stored_.pending.reset();
        ++write_epoch_;
    }
    publish();
    return {};
}

// Leaves the health and any pending action alone, so the state they describe shows again. Returns
// false, without publishing, when there was no allowance.
bool RunState::revoke_sidecar_allowance() {
    {
        std::lock_guard lock(mutex_);
        if (!stored_.sidecar_allowed) return false;
        stored_.sidecar_allowed = false;
        ++write_epoch_;
    }
    publish();
    return true;
}

bool RunState::restore_sidecar_allowance() {
    {
        std::lock_guard lock(mutex_);
        if (stored_.sidecar_allowed) {
            // The allowance already stands, but the epoch still advances: an older probe would
            // otherwise be accepted and clear it.
            ++write_epoch_;
            return false;
        }
        // With a ready service no allowance is restored, and the epoch stays as it was.
        if (stored_.health.kind == ServiceHealthKind::Ready) return false;
        stored_.sidecar_allowed = true;
        stored_.pending.reset();
        ++write_epoch_;
    }
    publish();
    return true;
}

// Success means the request was not blocked by a running operation, not that Install is now
// pending. With a Ready service, for instance, the record stays unchanged and is just published
// again.
Status RunState::request_service_install() {
    {
        std::lock_guard lock(mutex_);
        if (op_in_flight_.load()) return fail("service operation already running");
        if (stored_.pending == PendingAction::Install) {
            // Repeating the request protects it from a probe that began earlier, whose result
            // would reset the pending action.
            ++write_epoch_;
        } else if (!stored_.pending && !stored_.sidecar_allowed &&
                   stored_.health.kind == ServiceHealthKind::NotInstalled) {
            stored_.pending = PendingAction::Install;
            ++write_epoch_;
        }
    }
    publish();
    return {};
}

Status RunState::record_sidecar_fallback(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        if (op_in_flight_.load() || stored_.pending)
            return fail("cannot fall back while a service operation is pending");
        // Health and allowance are written together: the state reads as SidecarAllowed, and the
        // reason stays stored, to reappear as Unavailable if the allowance is revoked.
        stored_.health = ServiceHealth::unavailable(std::move(reason));
        stored_.sidecar_allowed = true;
        stored_.pending.reset();
        ++write_epoch_;
    }
    publish();
    return {};
}

// Claiming also outdates earlier claims. From epoch 7, probe A gets 8 and probe B gets 9, so A's
// result is discarded even if it arrives last.
std::uint64_t RunState::claim_write_epoch() {
    std::lock_guard lock(mutex_);
    return ++write_epoch_;
}

// Returns the health that holds afterwards: the reading when it is accepted or already stored,
// otherwise the newer stored value. Callers should use the result, not the reading they passed in.
ServiceHealth RunState::record_probed_health(ServiceHealth health, std::uint64_t epoch) {
    std::optional<ServiceHealth> stored;
    {
        std::lock_guard lock(mutex_);
        // If a probe claimed 8 and set_pending_action then moved the epoch to 9, the numbers
        // differ and the pending action survives.
        if (write_epoch_ != epoch) {
            stored = stored_.health;
        } else {
            if (stored_.health == health && !stored_.pending && !stored_.sidecar_allowed) return health;
            stored_.health = health;
            stored_.pending.reset();
            stored_.sidecar_allowed = false;
        }
    }
    if (stored) {
        NV_LOG_DEBUG(Service, "discarding a stale service reading of {}; {} arrived while it ran",
                     runstate::debug_string(health), runstate::debug_string(*stored));
        return *stored;
    }
    publish();
    return health;
}

Result<RunState::OperationGuard> RunState::begin_service_operation() {
    {
        std::lock_guard lock(mutex_);
        // The exchange tests and sets the flag in one step, so of two callers just one gets a
        // guard. That caller must keep the guard for as long as the operation runs.
        if (op_in_flight_.exchange(true)) return fail("service operation already running");
        // A probe started before the operation can no longer overwrite the record, since what it
        // saw may not hold afterwards.
        ++write_epoch_;
    }
    publish();
    return OperationGuard(this);
}

void RunState::end_operation() {
    // The flag must drop before the list is taken. A waiter already listed is then woken below,
    // and one that registers after the swap sees the flag down in its own snapshot.
    op_in_flight_.store(false);
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(waiters_mutex_);
        waiters.swap(waiters_);
    }
    // Signals are sent outside the lock, and try_send does not block.
    for (auto& w : waiters) w->wake.try_send(boost::system::error_code{});
    publish();
}

runtime::Task<RunStateView> RunState::refresh_run_state_view() {
    auto executor = co_await asio::this_coro::executor;
    // Looks again after each wake-up, because another operation may have started meanwhile. A new
    // waiter is needed each round, as end_operation took the old one off the list.
    for (;;) {
        // Register before looking, so that a release in between is not missed.
        auto waiter = std::make_shared<Waiter>(executor);
        {
            std::lock_guard lock(waiters_mutex_);
            waiters_.push_back(waiter);
        }
        auto view = snapshot();
        if (!view.op_in_flight) {
            std::lock_guard lock(waiters_mutex_);
            // Without this, waiters that never slept would pile up until the next operation ends.
            // If end_operation has already taken the entry, nothing is erased.
            std::erase(waiters_, waiter);
            co_return view;
        }
        co_await waiter->wake.async_receive(asio::use_awaitable);
    }
}

// Waits until no operation is running, so the result is not a state from the middle of one.
runtime::Task<ServiceState> RunState::settled_service_state() {
    co_return service_state_of(co_await refresh_run_state_view());
}

RunState& run_state() {
    // Allocated once and never deleted, so code that runs during program exit can still use it.
    // The TUN check starts empty and is supplied later through set_tun_check.
    static RunState* state = new RunState(RunStateHooks{
        .publish =
            [](const RunStateView& view) { notify::send_frontend_event(notify::RunStateChanged{view}); },
        .tun_check = {},
        // Root is the administrator here: TUN runs without the service then.
        .is_admin = [] { return platform::running_as_administrator(); },
        .mode_changed = [](RunningMode mode) { runstate::set_running_mode(mode); },
        .current_mode = [] { return runstate::current_running_mode(); },
    });
    return *state;
}

std::string_view pending_action_name(PendingAction action) {
    switch (action) {
        case PendingAction::Install:
            return "Install";
        case PendingAction::Uninstall:
            return "Uninstall";
        case PendingAction::Reinstall:
            return "Reinstall";
        case PendingAction::ForceReinstall:
            return "ForceReinstall";
    }
    return "Install";
}

}  // namespace norvane::runstate
