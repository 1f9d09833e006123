// The core manager's view of the privileged service, answered by the
// service-mode operations.

#include "src/app/service_port.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "libs/service-ipc/client.hpp"
#include "libs/service-ipc/core_lock.hpp"
#include "libs/service-ipc/operations.hpp"
#include "libs/service-ipc/registration.hpp"
#include "src/config/config.hpp"
#include "src/core/runstate/run_state.hpp"
#include "src/core/service/core_processes.hpp"
#include "src/core/service/endpoint.hpp"
#include "src/core/service/provider_cache_sync.hpp"
#include "src/core/service/runtime_bundle.hpp"
#include "src/core/service/service_actions.hpp"
#include "src/core/service/service_mode.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {

namespace {

using manager::ServiceStageResult;
using runtime::Task;

// Made anew for each call, so that a port living as long as the program follows a later change of
// core. An unset choice falls back to the stable core.
Task<service::ServiceProbeContext> probe_context() {
    auto settings = co_await config::Config::pallow();
    co_return service::ServiceProbeContext{
        service::production_service_endpoint(), &service::machine_service_registry(), &runstate::run_state(),
        settings.latest()->clash_core.value_or(std::string(validate::kStableCoreName))};
}

// Translates between the core manager's types and those of the service code. It holds nothing but
// the shared service mode; endpoint, registry and run state are fetched at each use.
class ServiceModePort final : public manager::CoreServicePort {
public:
    explicit ServiceModePort(std::shared_ptr<service::ServiceMode> mode) : mode_(std::move(mode)) {}

    // The answer is read from the run state after the probe, not from the probe's own result, and
    // only once the state has settled.
    Task<manager::ServiceStatus> refresh_run_state() override {
        auto ctx = co_await probe_context();
        co_await service::probe_service_registration(ctx);
        auto state = co_await runstate::run_state().settled_service_state();
        co_return manager::ServiceStatus{state.kind, state.reason};
    }

    Task<Status> wait_for_service_readiness(int attempts,
                                            std::chrono::steady_clock::duration interval) override {
        auto ctx = co_await probe_context();
        // A negative count is raised to 0 before the cast; -1 would otherwise turn into 4294967295
        // attempts.
        auto r = co_await service::wait_for_service_readiness(
            ctx, static_cast<unsigned>(std::max(attempts, 0)), interval);
        // Only the error is passed on; whatever the wait yields on success is dropped, as the
        // manager needs just a yes or no.
        if (!r) co_return fail(std::move(r.error()));
        co_return Status{};
    }

    Task<Status> run_readiness_probe() override {
        auto ctx = co_await probe_context();
        co_return co_await service::run_service_readiness_probe(ctx);
    }

    Task<Status> clear_service_fallback() override {
        // The whole effect is a request for a service install, made on the run state; the manager
        // gets that request's result.
        co_return runstate::run_state().request_service_install();
    }

    // A sidecar may run only while the service has no core session to hand
    // over (or, when it does not answer, is stopped) and no other core runs.
    Task<Status> ensure_allows_sidecar() override {
        // The process check goes in as a callback, so the handoff chooses the moment to look for
        // other cores instead of relying on a look taken beforehand.
        co_return co_await service_ipc::ensure_service_allows_sidecar_handoff(
            service::production_service_endpoint(), service::machine_service_registry(),
            [] { return service::ensure_no_core_process(); });
    }

    Result<std::filesystem::path> core_controller_socket() override {
        auto service_socket = dirs::service_socket_path();
        if (!service_socket) return fail(std::move(service_socket.error()));
        // The name is derived from the real user id, and the socket sits in the service socket's
        // folder. With a service socket at /run/x/s.sock and the name n, the result is
        // /run/x/n.sock.
        auto name = service_ipc::core_controller_pipe_name(static_cast<std::uint32_t>(::getuid()));
        return service_socket->parent_path() / (name + ".sock");
    }

    Task<std::expected<void, manager::ServiceStartFailure>> start_core(std::filesystem::path path,
                                                                       int attempt) override {
        // A negative attempt number is raised to 0, as the service side counts in unsigned.
        auto r = co_await mode_->service_start_attempt(path.string(),
                                                       static_cast<unsigned>(std::max(attempt, 0)), 5);
        if (r) co_return std::expected<void, manager::ServiceStartFailure>{};
        std::optional<manager::ServiceStartRefusal> refusal;
        // A refusal is present only when the service's error carries one. It is copied field by
        // field into the manager's own type, so the manager need not know the service's.
        if (r.error().refusal)
            refusal = manager::ServiceStartRefusal{r.error().refusal->core_path, r.error().refusal->code,
                                                   r.error().refusal->message};
        co_return std::unexpected(
            manager::ServiceStartFailure{std::move(r.error().failure), std::move(refusal)});
    }

    Task<Status> stop_core() override { co_return co_await mode_->stop_core_by_service(); }

    void watch_owner_session() override { mode_->spawn_owner_monitor(); }

    bool staging_allowed() override {
        // Without an owner session there are no known capabilities, so the answer is no.
        auto session = mode_->owner_session();
        return session && session->capabilities.supports_runtime_staging;
    }

    Task<ServiceStageResult> stage_runtime(std::filesystem::path path) override {
        service_ipc::OwnerSource owner;
        // The callbacks capture this copy rather than the port itself, so they keep the service
        // mode alive on their own.
        auto mode = mode_;
        owner.require_owner_session = [mode] { return mode->require_owner_session(); };
        owner.ensure_owner_token = [mode] { return mode->owner_credentials(); };
        owner.build_runtime_bundle = [](std::string config) {
            return service::build_service_runtime_bundle(std::move(config));
        };
        auto r = co_await service_ipc::stage_runtime_by_service(service::production_service_endpoint(), owner,
                                                                path.string());
        using Kind = ServiceStageResult::Kind;
        // Maps each staging outcome to the manager's kind. The second field depends on the kind:
        // the staged configuration's path, the restart reason as text, or a message. The chain has
        // no final else, so every alternative of the result needs a branch here.
        co_return std::visit(
            [](auto& v) -> ServiceStageResult {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, service_ipc::StageResultStaged>)
                    return {Kind::Staged, v.config_path};
                if constexpr (std::is_same_v<T, service_ipc::StageResultRestartRequired>)
                    return {Kind::RestartRequired, service_ipc::debug_string(v.reason)};
                if constexpr (std::is_same_v<T, service_ipc::StageResultNotAsked>)
                    return {Kind::NotAsked, {}};
                if constexpr (std::is_same_v<T, service_ipc::StageResultRefused>)
                    return {Kind::Refused, v.message};
                if constexpr (std::is_same_v<T, service_ipc::StageResultRejected>)
                    return {Kind::Rejected, v.message};
                if constexpr (std::is_same_v<T, service_ipc::StageResultFailed>)
                    return {Kind::Failed, v.message};
            },
            r);
    }

    Task<Status> uninstall_service() override {
        // Uninstalling is the general privileged action run with UninstallRequired as the state to
        // act on.
        auto ctx = co_await service::production_service_action_context();
        co_return co_await service::run_privileged_service_action(
            ctx, runstate::ServiceState{runstate::ServiceStateKind::UninstallRequired, {}});
    }

    std::uint64_t owner_generation() override { return mode_->readiness_generation(); }

    void start_provider_cache_sync() override {
        // The sync is looked up at each call because install_service_mode publishes it after this
        // port. With none set, nothing is scheduled.
        if (auto sync = service::provider_cache_sync()) sync->schedule(std::chrono::seconds(15));
    }

    // The kinds follow the steps of the query: NoOwner when there are no credentials, and then the
    // service is not contacted; QueryFailed when the call fails; NoStatus when a reply comes
    // without data, with its code kept; Answered with the code, the activity flag and the core's
    // process id.
    Task<manager::OwnCoreQuery> query_own_core() override {
        using Kind = manager::OwnCoreQuery::Kind;
        auto credentials = mode_->owner_credentials();
        if (!credentials) co_return manager::OwnCoreQuery{Kind::NoOwner, std::move(credentials.error())};
        auto reply = co_await service_ipc::get_service_status(service::production_service_endpoint(),
                                                              *credentials, std::nullopt);
        if (!reply) co_return manager::OwnCoreQuery{Kind::QueryFailed, std::move(reply.error())};
        if (!reply->data) co_return manager::OwnCoreQuery{Kind::NoStatus, std::nullopt, reply->code};
        // Filled by position, so the order must match the fields of OwnCoreQuery; the empty second
        // field means no error.
        co_return manager::OwnCoreQuery{Kind::Answered, std::nullopt, reply->code, reply->data->is_active,
                                        reply->data->core_pid};
    }

private:
    std::shared_ptr<service::ServiceMode> mode_;
};

}  // namespace

// The mode must not be null, as the port's methods use it without a check. The port shares its
// ownership, so the mode lives at least as long as the port.
std::shared_ptr<manager::CoreServicePort> make_service_mode_port(std::shared_ptr<service::ServiceMode> mode) {
    return std::make_shared<ServiceModePort>(std::move(mode));
}

}  // namespace norvane::app
