/*
 * Finds out whether the privileged service can be used and turns the answer into the health kept
 * in the run state. A probe first asks the service manager about the registration, then the
 * service for its version, and last, if the protocols fit, whether it has the configured core
 * file. The readiness functions record a finished probe directly and report a rejection as a
 * failure. The registration probe instead turns each outcome into a health reading and records it
 * under a write epoch.
 */
#include "src/core/service/service_probe.hpp"

#include <fmt/format.h>

#include "libs/logging/log.hpp"

namespace norvane::service {

namespace sipc = service_ipc;
using runstate::ServiceHealth;
using runstate::ServiceHealthKind;

namespace {

// On this platform the service manager runs the unit "quorvel-service".
constexpr std::string_view kServiceNotRunning = "the privileged service quorvel-service is not running";

// Nothing when the registered service may answer, else what is wrong.
Result<std::optional<std::string>> check_service_registration(const sipc::ServiceRegistry& registry) {
    // Three outcomes: an error when the query fails or the state number has no known name, a text
    // when the service is missing or stopped, and an empty optional otherwise. Other named states
    // pass, leaving it to the IPC call to show whether the service answers.
    auto reg = registry.query(sipc::kServiceName);
    if (!reg) return std::unexpected(std::move(reg.error()));
    if (!*reg) return std::optional<std::string>(kServiceNotRunning);
    auto state = (*reg)->state;
    if (!sipc::service_state_name(state))
        return fail("failed to query the status of the privileged service quorvel-service");
    if (state == static_cast<std::uint32_t>(sipc::ServiceState::Stopped))
        return std::optional<std::string>(kServiceNotRunning);
    return std::optional<std::string>();
}

// The longest a probe waits for the service manager: its answer is bounded
// step by step, and a manager slower than this counts as not answering.
constexpr auto kRegistryWait = std::chrono::seconds(10);

Failure registry_silent() {
    return Failure(fmt::format("the service manager did not answer within {} s", kRegistryWait.count()));
}

// Both sides must accept each other's revision within one epoch. If ours were 6 and the service
// demanded clients from 7, the last comparison would fail and the installation query would be
// skipped.
bool worth_asking_installation(const sipc::ServiceVersionProbe& p) {
    return p.code == 0 && p.protocol && p.protocol->protocol.epoch == sipc::kProtocolEpoch &&
           p.protocol->protocol.revision >= sipc::kMinServiceRevision &&
           p.protocol->min_client_revision <= sipc::kProtocolRevision;
}

}  // namespace

runtime::Task<Result<sipc::ServiceVersionProbe>> probe_service_status(const ServiceProbeContext& ctx) {
    // The blocking job captures the registry pointer itself, so it holds no reference to the
    // context.
    const auto* registry = ctx.registry;
    auto answered = co_await runtime::run_blocking_within(
        [registry] { return check_service_registration(*registry); }, kRegistryWait);
    // The layers are unwrapped in order: no answer in time, a failed query, then a service that is
    // missing or stopped.
    if (!answered) co_return fail(registry_silent());
    auto problem = std::move(*answered);
    if (!problem) co_return fail(std::move(problem.error()));
    if (*problem) co_return fail(**problem);
    auto version = co_await sipc::get_service_version(ctx.endpoint);
    if (!version) co_return fail(std::move(version.error()));
    sipc::ServiceVersionProbe probe;
    probe.code = version->code;
    probe.message = version->message;
    probe.protocol = version->data;
    // A refusing or incompatible service still yields a successful probe, without core
    // availability; judging it is left to the protocol check.
    if (!worth_asking_installation(probe)) co_return probe;
    auto installation = co_await sipc::query_service_installation(
        ctx.endpoint, {sipc::CoreDigest{ctx.core_file_name, std::nullopt}}, false);
    if (!installation) co_return fail(std::move(installation.error()));
    // If the reply doesn't list the file name, approved_core stays as it was initialised.
    for (const auto& core : installation->cores) {
        if (core.name == ctx.core_file_name) {
            probe.approved_core = core.availability;
            break;
        }
    }
    co_return probe;
}

namespace {
ServiceHealth health_of(const sipc::ProtocolCheck& check) {
    if (std::holds_alternative<sipc::ProtocolCompatible>(check)) return {ServiceHealthKind::Ready, {}};
    if (std::holds_alternative<sipc::ProtocolMismatch>(check))
        return {ServiceHealthKind::VersionMismatch, {}};
    // std::get throws on any other alternative, so a new outcome of the check needs its own branch
    // above.
    return ServiceHealth::unavailable(std::get<sipc::ProtocolCoreUnavailable>(check).text);
}
}  // namespace

Result<runstate::RunStateView> record_service_version_check(runstate::RunState& state,
                                                            const sipc::ServiceVersionProbe& probe) {
    auto check = sipc::check_service_protocol(probe);
    // Recorded before the failures below return, so a rejected version also shows in the run
    // state.
    state.set_service_health(health_of(check));
    if (auto* m = std::get_if<sipc::ProtocolMismatch>(&check)) return fail(m->text);
    if (auto* u = std::get_if<sipc::ProtocolCoreUnavailable>(&check)) return fail(u->text);
    return state.snapshot();
}

runtime::Task<Status> run_service_readiness_probe(const ServiceProbeContext& ctx) {
    auto probe = co_await probe_service_status(ctx);
    // A probe that fails here leaves the recorded health untouched.
    if (!probe) co_return fail(std::move(probe.error()).context("service readiness probe failed"));
    auto view = record_service_version_check(*ctx.run_state, *probe);
    if (!view) co_return fail(std::move(view.error()));
    co_return Status{};
}

runtime::Task<Result<runstate::RunStateView>> wait_for_service_readiness(
    const ServiceProbeContext& ctx, unsigned attempts, std::chrono::steady_clock::duration interval,
    bool* rejected) {
    // Without this guard, zero attempts would still probe once.
    if (attempts == 0) co_return fail("service readiness wait was configured with no attempts");
    for (unsigned i = 1;; ++i) {
        auto probe = co_await probe_service_status(ctx);
        if (probe) {
            auto view = record_service_version_check(*ctx.run_state, *probe);
            // Set only when a completed probe is refused, and never cleared, so the caller must
            // initialise it to false. Such a refusal ends the wait at once; only failed probes are
            // retried.
            if (!view && rejected) *rejected = true;
            co_return view;
        }
        // Tested before the sleep: 3 attempts mean at most 3 probes and 2 pauses, then the last
        // error.
        if (i >= attempts) co_return fail(std::move(probe.error()));
        if (interval.count() > 0) co_await runtime::sleep_for(interval);
    }
}

runtime::Task<ServiceHealth> probe_service_registration(const ServiceProbeContext& ctx) {
    // Claimed before the first wait, so the epoch marks when this probe began, not when its
    // reading is ready.
    auto epoch = ctx.run_state->claim_write_epoch();
    const auto* registry = ctx.registry;
    auto answered = co_await runtime::run_blocking_within(
        [registry] { return registry->query(sipc::kServiceName); }, kRegistryWait);
    // Folds a timeout into the error case, so both end as unavailable.
    auto reg = answered ? std::move(*answered)
                        : Result<std::optional<sipc::ServiceRegistration>>(fail(registry_silent()));
    ServiceHealth reading;
    if (!reg) {
        NV_LOG_WARN(Service, "failed to inspect trusted service evidence: {}", reg.error().render());
        reading =
            ServiceHealth::unavailable(fmt::format("service detection failed: {}", reg.error().render()));
    } else if (!*reg) {
        reading = {ServiceHealthKind::NotInstalled, {}};
    } else {
        // This queries the registration again, so a stopped service ends up here as unavailable,
        // not as not installed.
        auto probe = co_await probe_service_status(ctx);
        if (!probe) {
            NV_LOG_WARN(Service, "current service IPC is unavailable: {}", probe.error().render());
            reading = ServiceHealth::unavailable(
                fmt::format("service detection failed: {}", probe.error().render()));
        } else {
            reading = health_of(sipc::check_service_protocol(*probe));
        }
    }
    co_return ctx.run_state->record_probed_health(std::move(reading), epoch);
}

}  // namespace norvane::service
