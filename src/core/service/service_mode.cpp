/*
 * Holds the owner session with the service from core start to stop and keeps local state in line
 * with it. A successful start stores token, generation and capabilities, from which later requests
 * take their handle. A monitor task samples the service status; once the session or core is lost,
 * recovery clears the system proxy, the session and the running mode. readiness_generation_ ties
 * these together: each new monitor, stop and claimed recovery raises it, and a monitor with an
 * older number ends. After a successful start the caller must mark the core as running, then call
 * spawn_owner_monitor.
 */
#include "src/core/service/service_mode.hpp"

#include <sys/stat.h>

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "libs/codec/ascii.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "libs/random/random.hpp"
#include "libs/service-ipc/envelope.hpp"
#include "libs/values/json.hpp"

namespace norvane::service {

namespace sipc = service_ipc;
using runstate::RunningMode;
using runtime::Task;
using values::JsonValue;

namespace {

// Only a refusal with code 1003 or 1004 is final; an error without a refusal, such as a failed
// probe, is not. The flag is computed before the refusal is moved into the error.
std::unexpected<ServiceStartError> start_error(Failure f,
                                               std::optional<ServiceStartRefusal> refusal = std::nullopt) {
    bool final = refusal && (refusal->code == 1003 || refusal->code == 1004);
    return std::unexpected(ServiceStartError{std::move(f), std::move(refusal), final});
}

bool session_displaced_code(std::uint16_t code) {
    return code == 1002 || code == 1008;
}

}  // namespace

// Revisions count only within epoch 2; another epoch gives no capabilities, however high its
// revision. Epoch 2 with revision 4 reaches the thresholds 2 and 3 but not 6, which gives {true,
// true, false}.
ServiceSessionCapabilities capabilities_of(const sipc::ProtocolVersion& v) {
    if (v.epoch != 2) return {};
    return {v.revision >= 2, v.revision >= 3, v.revision >= 6};
}

std::string ServiceStartRefusal::display() const {
    return fmt::format("failed to start Service core at {} (code {}): {}", core_path, code, message);
}

std::string_view owner_loss_reason_name(OwnerLossReason reason) {
    switch (reason) {
        case OwnerLossReason::Displaced:
            return "Displaced";
        case OwnerLossReason::SameOwnerFailure:
            return "SameOwnerFailure";
        case OwnerLossReason::TransportFailure:
            return "TransportFailure";
    }
    return "Displaced";
}

// The 32 bytes become 64 hexadecimal digits. If the random source fails, the start is given up
// rather than continued with the zero-filled array.
Result<std::string> generate_owner_session_token() {
    std::array<std::uint8_t, 32> bytes{};
    if (!random::secure_random_bytes(bytes)) return fail("failed to generate service owner session");
    return codec::hex_lower(bytes);
}

// Needs a numeric user and group, so other kinds of identity give nullopt. For uid 501 and gid 20
// the command starts with "sudo chown -R 501:20"; the folder is quoted so that a space in it does
// not split the argument.
std::optional<std::string> owner_repair_command(const sipc::OwnerCredentials& credentials) {
    const auto* unix_id = std::get_if<sipc::UnixIdentity>(&credentials.identity);
    if (!unix_id) return std::nullopt;
    return fmt::format("sudo chown -R {}:{} {}", unix_id->uid, unix_id->gid,
                       codec::shell_single_quoted(credentials.app_data_dir));
}

namespace {
// Protects the pointer only, not the object behind it.
std::mutex g_mode_mutex;
std::shared_ptr<ServiceMode> g_mode;
}  // namespace

// Returns a copy of the pointer, so the caller's object lives on even if set_service_mode replaces
// it meanwhile. It is null until one has been set.
std::shared_ptr<ServiceMode> service_mode() {
    std::lock_guard lock(g_mode_mutex);
    return g_mode;
}

void set_service_mode(std::shared_ptr<ServiceMode> mode) {
    std::lock_guard lock(g_mode_mutex);
    g_mode = std::move(mode);
}

// Allocated on first use and never destroyed, so a task that still holds or awaits the lock at
// process exit does not touch a dead mutex.
draft::AsyncMutex& core_operation_lock() {
    static draft::AsyncMutex* lock = new draft::AsyncMutex();
    return *lock;
}

ServiceMode::ServiceMode(ServiceModeDeps deps) : deps_(std::move(deps)) {}

// Hands out a copy, so no caller holds the mutex while it awaits a request.
std::optional<OwnerSession> ServiceMode::owner_session() const {
    std::lock_guard lock(session_mutex_);
    return session_;
}

// Generation and token are copied under one lock, so the handle cannot mix the values of two
// sessions.
Result<sipc::SessionHandleRequest> ServiceMode::require_owner_session() const {
    std::lock_guard lock(session_mutex_);
    if (!session_) return fail("service owner session is not active");
    return sipc::SessionHandleRequest{session_->generation, session_->token};
}

void ServiceMode::clear_owner_session() {
    std::lock_guard lock(session_mutex_);
    session_.reset();
}

// Hands out each notice once: the exchange empties the field under the same lock, and later calls
// get nullopt until a start is refused with code 1012 again.
std::optional<std::string> ServiceMode::take_owner_notice() {
    std::lock_guard lock(owner_notice_mutex_);
    return std::exchange(owner_notice_, std::nullopt);
}

void ServiceMode::notice(notify::NoticeStatus status) {
    if (deps_.send_notice) deps_.send_notice(status);
}

void ServiceMode::mark_core_not_running() {
    auto previous = deps_.run_state->mode();
    if (previous == RunningMode::NotRunning) return;
    NV_LOG_INFO(Core, "Core running mode changed: {} -> NotRunning", notify::running_mode_text(previous));
    deps_.run_state->set_running_mode(RunningMode::NotRunning);
}

// ---- start ----

Task<ServiceStartResult> ServiceMode::service_start_attempt(std::string config_file, unsigned attempt,
                                                            unsigned max_attempts) {
    {
        // The guard covers the probe alone. It is released before the result is examined, so both
        // outcomes free it ahead of the tray refresh and the start request.
        auto guard = deps_.run_state->begin_service_operation();
        if (!guard) co_return start_error(std::move(guard.error()));
        auto probe = co_await deps_.readiness_probe();
        guard->release();
        if (!probe) co_return start_error(std::move(probe.error()));
    }
    if (deps_.update_tray) {
        if (auto tray = co_await deps_.update_tray(); !tray)
            NV_LOG_WARN(Service, "failed to refresh tray after service operation: {}", tray.error().render());
    }
    // A probe without an error is not enough: the settled state decides, and anything but Ready
    // ends the attempt.
    auto settled = co_await deps_.run_state->settled_service_state();
    if (settled.kind != runstate::ServiceStateKind::Ready)
        co_return start_error(
            Failure(fmt::format("service is not ready after refresh: {}", debug_string(settled))));
    NV_LOG_INFO(Service, "服务已运行且版本匹配，直接使用");
    auto started = co_await start_with_existing_service(std::move(config_file));
    // attempt counts from 0, so the first of three is logged as 1/3. Both numbers serve the log
    // only; repeating is up to the caller.
    if (!started)
        NV_LOG_WARN(Core, "service start attempt {}/{} failed: {}", attempt + 1, max_attempts,
                    started.error().failure.render());
    co_return started;
}

// Sends one start request, with credentials, bundle and a fresh token, to a service already found
// ready. The session is stored only after the service has returned its generation. Running mode
// and monitor are left to the caller on success.
Task<ServiceStartResult> ServiceMode::start_with_existing_service(std::string config_file) {
    // Done first, so that a start failing at any later step leaves no handle of the former session
    // behind.
    clear_owner_session();
    auto credentials = deps_.ensure_owner_token();
    if (!credentials) co_return start_error(std::move(credentials.error()));
    auto bundle = co_await deps_.build_runtime_bundle(config_file);
    if (!bundle) co_return start_error(std::move(bundle.error()));
    auto token = generate_owner_session_token();
    if (!token) co_return start_error(std::move(token.error()));

    // Copied because the bundle is moved into the request below, while a refusal still has to name
    // the core. The token is copied there too, since the session keeps it.
    std::string core_path = bundle->core_path;
    JsonValue body = JsonValue::object();
    sipc::serialize_owner_credentials(body, *credentials);
    sipc::serialize_start_core_request(body, sipc::StartClashPayload{std::move(*bundle), *token, nullptr});
    auto reply =
        co_await sipc::send_service_request(deps_.endpoint, sipc::ServiceIpcEndpoint::ClashStart, body);
    Result<sipc::Response<sipc::StartClashResult>> envelope =
        reply ? sipc::read_response<sipc::StartClashResult>(*reply, sipc::read_start_clash_result)
              : Result<sipc::Response<sipc::StartClashResult>>(std::unexpected(std::move(reply.error())));
    if (!envelope) {
        // A lost reply does not tell whether the service acted. If the mode is still Service from
        // an earlier core, the new monitor finds no local session, takes a readable status for a
        // mismatch and starts the recovery; in any other mode it ends at its first look.
        spawn_owner_monitor();
        co_return start_error(std::move(envelope.error()).context(std::string(sipc::kServiceUnreachable)));
    }
    if (envelope->code != 0) {
        NV_LOG_ERROR(Service, "启动核心失败 (code {}): {}", envelope->code,
                     codec::outside(envelope->message));
        ServiceStartRefusal refusal{envelope->code, core_path, envelope->message};
        if (refusal.code == 1003) {
            if (deps_.set_repair_pending) deps_.set_repair_pending(true);
            notice(notify::NoticeStatus::ServiceCoreRepairRequired);
        } else if (refusal.code == 1012) {
            {
                // The command is stored before the notice goes out, so whoever reacts to the
                // notice finds it with take_owner_notice.
                std::lock_guard lock(owner_notice_mutex_);
                owner_notice_ = owner_repair_command(*credentials);
            }
            notice(notify::NoticeStatus::ServiceCoreAppDataNotOwned);
        }
        spawn_owner_monitor();
        // The refusal becomes the service's health only while no core is running in any mode. Code
        // 1010 is left out and reaches the caller through the error alone.
        if (deps_.run_state->mode() == RunningMode::NotRunning && refusal.code != 1010)
            deps_.run_state->set_service_health(runstate::ServiceHealth::unavailable(refusal.display()));
        // The text is taken before the refusal is moved into the error.
        Failure failure(refusal.display());
        co_return start_error(std::move(failure), std::move(refusal));
    }
    if (!envelope->data) co_return start_error(Failure("Quorvel Service 未返回会话信息"));
    auto generation = envelope->data->session.generation;
    // Asked before the session is published, so that readers see it together with its
    // capabilities. A failed query does not undo the start.
    auto capabilities = co_await probe_service_capabilities();
    {
        std::lock_guard lock(session_mutex_);
        session_ = OwnerSession{*token, generation, capabilities};
    }
    // The session is watched once the caller has marked the core as running
    // in service mode (spawn_owner_monitor): a monitor whose first look came
    // before the mark would end at once, and nothing would watch the session.
    if (deps_.clear_fallback_notice) deps_.clear_fallback_notice();
    // A successful start withdraws what earlier refusals left behind: the repair flag here and the
    // repair command below.
    if (deps_.set_repair_pending) deps_.set_repair_pending(false);
    {
        std::lock_guard lock(owner_notice_mutex_);
        owner_notice_.reset();
    }
    NV_LOG_INFO(Service, "服务成功启动核心 (session generation {})", generation);
    co_return ServiceStartResult{};
}

// Has no failure result: an unreachable service, an error code or missing data all give empty
// capabilities, and the callers then do without the optional features.
Task<ServiceSessionCapabilities> ServiceMode::probe_service_capabilities() {
    auto version = co_await sipc::get_service_version(deps_.endpoint);
    if (!version) {
        NV_LOG_WARN(Service, "无法查询服务协议版本: {}；配置变更将走重启路径", version.error().render());
        co_return ServiceSessionCapabilities{};
    }
    if (version->code != 0) {
        NV_LOG_WARN(Service, "服务协议查询返回 {}: {}；配置变更将走重启路径", version->code,
                    version->message);
        co_return ServiceSessionCapabilities{};
    }
    if (!version->data) co_return ServiceSessionCapabilities{};
    co_return capabilities_of(version->data->protocol);
}

// ---- stop ----

Task<Status> ServiceMode::stop_core_by_service() {
    // Retires the running monitor before the stop is sent; otherwise it could take the stopping
    // core for a loss and start the recovery. The failure paths below start a new monitor, unless
    // they run the recovery themselves.
    readiness_generation_.fetch_add(1);
    auto credentials = deps_.ensure_owner_token();
    if (!credentials) {
        spawn_owner_monitor();
        co_return fail(std::move(credentials.error()));
    }
    auto session = require_owner_session();
    if (!session) {
        spawn_owner_monitor();
        co_return fail("service owner session is not active");
    }
    JsonValue body = JsonValue::object();
    sipc::serialize_owner_credentials(body, *credentials);
    sipc::serialize_session_handle(body, *session);
    auto reply =
        co_await sipc::send_service_request(deps_.endpoint, sipc::ServiceIpcEndpoint::ClashStop, body);
    Result<sipc::Response<sipc::NoData>> envelope =
        reply ? sipc::decode_service_response(*reply)
              : Result<sipc::Response<sipc::NoData>>(std::unexpected(std::move(reply.error())));
    if (!envelope) {
        spawn_owner_monitor();
        co_return fail(std::move(envelope.error()).context(std::string(sipc::kServiceUnreachable)));
    }
    if (envelope->code == 0) {
        // Only the session is dropped on success; the running mode is not changed here.
        clear_owner_session();
        NV_LOG_INFO(Service, "服务成功停止核心");
        co_return Status{};
    }
    // The recovery is called directly and does not take the core operation lock, so the caller has
    // to hold it already.
    if (session_displaced_code(envelope->code))
        co_await recover_after_owner_loss_while_locked(OwnerLossReason::Displaced);
    else
        spawn_owner_monitor();
    NV_LOG_ERROR(Service, "停止核心失败 (code {}): {}", envelope->code, codec::outside(envelope->message));
    co_return fail(envelope->message);
}

// ---- owner monitor and recovery ----

void ServiceMode::spawn_owner_monitor() {
    // The new number both names this monitor and retires the one before: with the counter at 4 the
    // new monitor gets 5, and the one holding 4 ends at its next look.
    auto generation = readiness_generation_.fetch_add(1) + 1;
    runtime::spawn(run_owner_monitor(generation), "owner monitor");
}

namespace {

// Unreadable says nothing about the session and is tolerated for a while; Mismatched is a readable
// answer that the session is not ours and counts at once.
enum class SampleKind : std::uint8_t { Matched, Mismatched, Unreadable };

// Stops at 255, so a long series cannot wrap to 0 and look like a fresh start.
std::uint8_t saturating_inc(std::uint8_t v) {
    return v == 255 ? v : static_cast<std::uint8_t>(v + 1);
}

}  // namespace

// Takes one sample per interval, classifies it and turns it into a loss reason or none. The first
// loss goes to check_service_owner_session and ends the task, whether or not the recovery was
// carried out.
Task<void> ServiceMode::run_owner_monitor(std::uint64_t generation) {
    // The task keeps this object alive for as long as it watches.
    auto self = shared_from_this();
    ++running_monitors_;
    // Lowers the count on every way out of the coroutine. It is declared after self and so
    // destroyed first, while the counter it refers to still exists.
    struct Ended {
        std::atomic<unsigned>& count;
        ~Ended() { --count; }
    } ended{running_monitors_};
    NV_LOG_DEBUG(Service, "owner monitor started (generation {})", generation);
    std::uint8_t unreadable = 0;
    std::uint8_t no_core = 0;
    std::optional<std::uint32_t> restarts_seen;
    for (;;) {
        // Sleeping before the first look gives the caller time to mark the core as running in
        // service mode.
        co_await runtime::sleep_for(deps_.monitor_interval);
        if (readiness_generation_.load() != generation) {
            NV_LOG_DEBUG(Service, "owner monitor superseded (generation {})", generation);
            co_return;
        }
        if (deps_.run_state->mode() != RunningMode::Service) {
            NV_LOG_DEBUG(Service, "owner monitor stopped; core no longer in service mode (generation {})",
                         generation);
            co_return;
        }
        // Every path that gets no usable answer keeps this value: missing credentials, a failed
        // request, another error code or a reply without data.
        SampleKind kind = SampleKind::Unreadable;
        std::optional<sipc::ServiceStatusSnapshot> status;
        auto credentials = deps_.ensure_owner_token();
        if (!credentials) {
            NV_LOG_DEBUG(Service, "service owner status was unreadable: {}", credentials.error().render());
        } else {
            auto reply = co_await sipc::get_service_status(deps_.endpoint, *credentials, std::nullopt);
            if (!reply) {
                NV_LOG_DEBUG(Service, "service owner status was unreadable: {}", reply.error().render());
            } else if (session_displaced_code(reply->code)) {
                kind = SampleKind::Mismatched;
            } else if (reply->code != 0) {
                NV_LOG_DEBUG(Service, "service owner status returned error {}: {}", reply->code,
                             codec::outside(reply->message));
            } else if (!reply->data) {
                NV_LOG_DEBUG(Service, "service owner status omitted data");
            } else {
                auto session = owner_session();
                // Ours only if the service is active under exactly the stored generation. With 7
                // stored, an active generation 8 or an empty one is a mismatch, as is a missing
                // local session.
                bool ours = session && reply->data->is_active && reply->data->active_generation &&
                            *reply->data->active_generation == session->generation;
                kind = ours ? SampleKind::Matched : SampleKind::Mismatched;
                if (ours) status = reply->data;
            }
        }

        std::optional<OwnerLossReason> lost;
        if (kind == SampleKind::Unreadable) {
            unreadable = saturating_inc(unreadable);
            // Two unreadable samples in a row are passed over; the third makes the core's own
            // endpoint decide.
            if (unreadable >= 3) {
                if (unreadable == 3)
                    NV_LOG_WARN(
                        Service,
                        "service owner status unavailable for {} samples (generation {}); preserving local "
                        "proxy state while the core endpoint still answers",
                        3, generation);
                // Without a configured check the core counts as not answering.
                auto answers =
                    deps_.core_answers ? co_await deps_.core_answers() : Status(fail("no core endpoint"));
                // An answering core means that only the control channel is silent. The count
                // starts over, so three more unreadable samples pass before the endpoint is asked
                // again.
                if (answers)
                    unreadable = 0;
                else
                    lost = OwnerLossReason::TransportFailure;
            }
        } else if (kind == SampleKind::Mismatched) {
            lost = OwnerLossReason::Displaced;
        } else {
            const auto& s = *status;
            unreadable = 0;
            // The first readable sample only sets the baseline, so restarts from before this
            // monitor are not reported as new.
            if (restarts_seen && s.restart_count > *restarts_seen)
                NV_LOG_WARN(Service, "service restarted the core ({} restarts so far); last exit: {}",
                            s.restart_count, s.last_core_exit_reason.value_or("unknown"));
            restarts_seen = s.restart_count;
            using State = sipc::ServiceLifecycleState;
            bool fatal = s.service_state == State::Fatal;
            if (s.core_pid) {
                no_core = 0;
                // A process id alone is not enough: a service in the Fatal state, or one that no
                // longer wants the core running, ends the session's use.
                if (fatal || !s.desired_core_should_be_running) lost = OwnerLossReason::SameOwnerFailure;
            } else if (s.service_state == State::Starting || s.service_state == State::RecoveringCore) {
                // A missing process id is expected during a start or recovery, so these samples do
                // not count towards the limit.
                no_core = 0;
                if (!s.desired_core_should_be_running) lost = OwnerLossReason::SameOwnerFailure;
            } else {
                // Two samples without a core are let pass and the third is a loss, as no_core goes
                // 1, 2, 3 and only 3 exceeds 2. Unreadable samples in between do not reset it. A
                // Fatal state or an unwanted core does not wait for the third.
                no_core = saturating_inc(no_core);
                if (!s.desired_core_should_be_running || fatal || no_core > 2)
                    lost = OwnerLossReason::SameOwnerFailure;
            }
        }
        if (lost) {
            // The snapshot goes along only when it belongs to our session, since the stop report
            // is built from it.
            co_await check_service_owner_session(generation,
                                                 kind == SampleKind::Matched ? status : std::nullopt, *lost);
            co_return;
        }
    }
}

// Claims the recovery for one generation and runs it under the core operation lock. A caller must
// not hold that lock, because it is taken here.
Task<void> ServiceMode::check_service_owner_session(std::uint64_t generation,
                                                    std::optional<sipc::ServiceStatusSnapshot> sample,
                                                    OwnerLossReason reason) {
    if (deps_.run_state->mode() != RunningMode::Service) co_return;
    auto expected = generation;
    // The exchange lets one caller per generation through and retires its monitor. When the
    // monitor and a log request notice the same loss, the second finds the number raised and
    // leaves.
    if (!readiness_generation_.compare_exchange_strong(expected, generation + 1)) co_return;
    auto lock = co_await deps_.lock_core_operations();
    // Waiting for the lock may take long, so the claim is checked again. If 7 was raised to 8 here
    // and a stop made it 9 meanwhile, the newer operation wins and nothing is cleared.
    if (readiness_generation_.load() != generation + 1 || deps_.run_state->mode() != RunningMode::Service)
        co_return;
    co_await recover_after_owner_loss_while_locked(reason);
    // Reported after the recovery, so the notice goes out when the mode is no longer Service.
    if (reason == OwnerLossReason::SameOwnerFailure && sample) report_service_core_stop(*sample);
}

// Clears the local side only and sends no stop request to the service. It has no failure result:
// the session and mode are reset even if the system proxy could not be cleared.
Task<void> ServiceMode::recover_after_owner_loss_while_locked(OwnerLossReason reason) {
    NV_LOG_WARN(Service, "service owner recovery ({}); clearing local proxy and PAC state",
                owner_loss_reason_name(reason));
    // Only a transport failure says something about the service itself; after the other two
    // reasons it has just answered, and its health stays as it is.
    if (reason == OwnerLossReason::TransportFailure)
        deps_.run_state->set_service_health(runstate::ServiceHealth::unavailable(
            "service control IPC unavailable after sustained transport failure"));
    // The guard is stopped before the reset begins, so the two do not work on the proxy settings
    // at the same time.
    if (deps_.stop_proxy_guard) co_await deps_.stop_proxy_guard();
    if (deps_.reset_system_proxy) {
        // Holds the failure of the latest attempt and is emptied by a success, so a value after
        // the loop means that all three attempts failed.
        std::optional<Failure> last;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            auto r = co_await deps_.reset_system_proxy();
            if (r) {
                last.reset();
                break;
            }
            NV_LOG_WARN(Service, "proxy clear attempt {}/3 after owner loss failed: {}", attempt,
                        r.error().render());
            last = std::move(r.error());
            co_await runtime::sleep_for(deps_.proxy_clear_pause);
        }
        if (last) NV_LOG_ERROR(Service, "failed to clear local proxy after owner loss: {}", last->render());
    }
    clear_owner_session();
    mark_core_not_running();
}

// The same text goes to the log and to the recorded stop reason, while the notice carries only its
// status.
void ServiceMode::report_service_core_stop(const sipc::ServiceStatusSnapshot& status) {
    auto text = fmt::format("service state {}, {} restarts, last exit: {}",
                            sipc::service_lifecycle_state_name(status.service_state), status.restart_count,
                            status.last_core_exit_reason.value_or("none reported"));
    NV_LOG_ERROR(Service, "service core stopped: {}", text);
    if (deps_.record_core_stop_reason) deps_.record_core_stop_reason(text);
    notice(notify::NoticeStatus::CoreStartError);
}

Task<Result<sipc::ProxyApplyOutcome>> ServiceMode::set_system_proxy_by_service(JsonValue mode) {
    // Checked before anything is sent: without a session the request fails locally.
    auto session = require_owner_session();
    if (!session) co_return fail("service owner session is not active");
    co_return co_await sipc::apply_system_proxy_by_service(
        deps_.endpoint, deps_.ensure_owner_token, mode, std::optional<sipc::SessionHandleRequest>(*session));
}

// ---- service log ----

Task<std::vector<std::string>> ServiceMode::service_log_lines() {
    // Every failure yields an empty list, so a caller cannot tell an error from a log without
    // lines.
    auto credentials = deps_.ensure_owner_token();
    if (!credentials) co_return std::vector<std::string>{};
    // Read before the request goes out. If a stop or a new monitor raises the number while the
    // reply is on its way, the claim in check_service_owner_session fails and the newer session is
    // left alone.
    auto generation = readiness_generation_.load();
    JsonValue body = JsonValue::object();
    sipc::serialize_owner_credentials(body, *credentials);
    auto reply =
        co_await sipc::send_service_request(deps_.endpoint, sipc::ServiceIpcEndpoint::ClashLogs, body);
    if (!reply) co_return std::vector<std::string>{};
    auto envelope = sipc::read_response<std::vector<std::string>>(
        *reply, [](controller::JsonReader& r, std::vector<std::string>& out) {
            return controller::read_into(r, out);
        });
    if (!envelope) co_return std::vector<std::string>{};
    if (envelope->code == 0) co_return envelope->data.value_or(std::vector<std::string>{});
    if (session_displaced_code(envelope->code))
        co_await check_service_owner_session(generation, std::nullopt, OwnerLossReason::Displaced);
    co_return std::vector<std::string>{};
}

// Unlike service_log_lines this reports its failures. The log arrives as hexadecimal text in one
// reply; empty text is a valid empty log, whereas a reply without data is an error.
Task<Result<std::vector<std::uint8_t>>> ServiceMode::core_log_snapshot() {
    auto credentials = deps_.ensure_owner_token();
    if (!credentials) co_return fail(std::move(credentials.error()));
    auto generation = readiness_generation_.load();
    JsonValue body = JsonValue::object();
    sipc::serialize_owner_credentials(body, *credentials);
    auto reply =
        co_await sipc::send_service_request(deps_.endpoint, sipc::ServiceIpcEndpoint::ClashLogSnapshot, body);
    if (!reply) co_return fail(std::move(reply.error()).context(std::string(sipc::kServiceUnreachable)));
    auto envelope = sipc::read_response<std::string>(
        *reply, [](controller::JsonReader& r, std::string& out) { return controller::read_into(r, out); });
    if (!envelope)
        co_return fail(std::move(envelope.error()).context(std::string(sipc::kServiceUnreachable)));
    if (envelope->code != 0) {
        if (envelope->code == 1002)
            co_await check_service_owner_session(generation, std::nullopt, OwnerLossReason::Displaced);
        co_return fail(envelope->message);
    }
    if (!envelope->data) co_return fail("服务未返回核心日志快照");
    auto bytes = decode_hex_payload(*envelope->data);
    if (!bytes) co_return fail(std::move(bytes.error()).context("服务返回了无效的核心日志快照"));
    co_return std::move(*bytes);
}

Task<Status> ServiceMode::update_service_writer(std::uint64_t max_size_kib, std::uint64_t max_count) {
    auto credentials = deps_.ensure_owner_token();
    if (!credentials) co_return fail(std::move(credentials.error()));
    JsonValue body = JsonValue::object();
    sipc::serialize_owner_credentials(body, *credentials);
    // The session handle is optional for this request: without an active session the settings are
    // sent with the credentials alone.
    if (auto session = require_owner_session()) sipc::serialize_session_handle(body, *session);
    // An empty folder keeps the one the service chose.
    sipc::serialize_writer_payload(body, sipc::WriterPayload{"", max_size_kib, max_count});
    auto reply = co_await sipc::send_service_request(deps_.endpoint, sipc::ServiceIpcEndpoint::Writer, body);
    if (!reply) co_return fail(std::move(reply.error()).context(std::string(sipc::kServiceUnreachable)));
    auto envelope = sipc::decode_service_response(*reply);
    if (!envelope) co_return fail(std::move(envelope.error()));
    if (envelope->code != 0)
        co_return fail(fmt::format("service refused the log writer settings (code {}): {}", envelope->code,
                                   envelope->message));
    co_return Status{};
}

// ---- files back ----

ChunkReader ServiceMode::runtime_file_reader(sipc::OwnerCredentials credentials,
                                             sipc::SessionHandleRequest session,
                                             std::string destination) const {
    // The reader owns copies of everything it needs, so it stays usable after the caller's values
    // or the session stored here have changed.
    return [endpoint = deps_.endpoint, credentials = std::move(credentials), session = std::move(session),
            destination = std::move(destination)](std::uint64_t offset) {
        return sipc::read_service_runtime_file(endpoint, credentials, session, destination, offset);
    };
}

// Brings geo databases back when the service holds a newer copy. It works on a best-effort basis:
// a problem with one file is logged or passed over, and the next file still gets its turn.
Task<void> ServiceMode::fetch_service_runtime_files() {
    auto held = owner_session();
    // Capabilities are empty after a failed version query, so in that case no file is requested
    // either.
    if (!held || !held->capabilities.supports_runtime_files) co_return;
    auto credentials = deps_.ensure_owner_token();
    if (!credentials) co_return;
    auto session = require_owner_session();
    if (!session) co_return;
    std::filesystem::path home = credentials->app_data_dir;
    for (std::string_view name : kGeoDatabaseFiles) {
        auto local = home / name;
        // Runs on a blocking thread because stat may wait for the disk. Seconds and nanoseconds
        // are joined into the unit of the service's times: 5 s and 7 ns give 5'000'000'007.
        auto local_mtime = co_await runtime::run_blocking([local]() -> std::optional<std::uint64_t> {
            struct stat st {};
            if (::stat(local.c_str(), &st) != 0) return std::nullopt;
            return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                   static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
        });
        // A database the user does not have is not fetched.
        if (!local_mtime) continue;
        auto warn = [name](const Failure& f) {
            NV_LOG_WARN(Service, "failed to sync geo database {}: {}", name, f.render());
        };
        auto reader = runtime_file_reader(*credentials, *session, std::string(name));
        // Only the time in this reply is used. The largest possible offset lies past the end of
        // any database, so the probe does not ask for a particular piece of content.
        auto probe = co_await reader(std::numeric_limits<std::uint64_t>::max());
        if (!probe) {
            warn(probe.error());
            continue;
        }
        auto* chunk = std::get_if<sipc::RuntimeFileChunk>(&*probe);
        // Equal times count as up to date. Files installed below take over the service's time, so
        // an unchanged database is not copied again on the next call.
        if (!chunk || !chunk->mtime_ns || *chunk->mtime_ns <= *local_mtime) continue;
        auto temp = create_sync_temp_file(home, name);
        if (!temp) {
            warn(temp.error());
            continue;
        }
        auto copy = co_await read_runtime_file_into(reader, *temp);
        // A complete copy without a time is not installed, since later comparisons depend on it. A
        // copy that was not ready, or whose session ended, is dropped without a warning.
        if (auto* done = std::get_if<CopyComplete>(&copy); done && done->modified_ns) {
            // The time is set before the rename, so the database never appears under its real name
            // with the time of the copy.
            auto installed = temp->set_modified_ns(*done->modified_ns);
            if (installed) installed = temp->install();
            if (!installed) warn(installed.error());
        } else if (auto* failed = std::get_if<CopyFailed>(&copy)) {
            warn(failed->failure);
        }
        // Needed on every outcome, because the copy itself never removes the file; after a
        // successful install it does nothing.
        temp->remove_quietly();
    }
}

}  // namespace norvane::service
