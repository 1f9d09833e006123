/*
 * Turns service states and start refusals into text, and keeps the one port through which the
 * program reaches the service. The port sits behind a mutex and is made on first request, so
 * callers get a usable one whatever the order of setup. They share ownership of it, so replacing
 * the port leaves one already handed out alive.
 */
#include "src/core/manager/service_port.hpp"

#include <fmt/format.h>

#include <mutex>

namespace norvane::manager {

std::string_view service_state_text(ServiceState state) {
    switch (state) {
        case ServiceState::Checking:
            return "Checking";
        case ServiceState::Ready:
            return "Ready";
        case ServiceState::NotInstalled:
            return "NotInstalled";
        case ServiceState::NeedsReinstall:
            return "NeedsReinstall";
        case ServiceState::InstallRequired:
            return "InstallRequired";
        case ServiceState::UninstallRequired:
            return "UninstallRequired";
        case ServiceState::ReinstallRequired:
            return "ReinstallRequired";
        case ServiceState::ForceReinstallRequired:
            return "ForceReinstallRequired";
        case ServiceState::SidecarAllowed:
            return "SidecarAllowed";
        case ServiceState::Unavailable:
            return "Unavailable";
    }
    // Reached only by a value outside the enumerators above. With no default label, a compiler can
    // warn when a new state lacks its case.
    return "Unavailable";
}

std::string ServiceStartRefusal::display() const {
    return fmt::format("failed to start Service core at {} (code {}): {}", core_path, code, message);
}

namespace {

constexpr std::string_view kNotInstalled = "the privileged service is not installed";

class UnavailableServicePort final : public CoreServicePort {
public:
    // The default status is NotInstalled with an empty reason.
    runtime::Task<ServiceStatus> refresh_run_state() override { co_return ServiceStatus{}; }
    // Fails without using the attempts or the interval, since waiting could not change the answer.
    runtime::Task<Status> wait_for_service_readiness(int, std::chrono::steady_clock::duration) override {
        co_return fail(std::string(kNotInstalled));
    }
    runtime::Task<Status> run_readiness_probe() override {
        co_return fail(Failure("service readiness probe failed", Failure(std::string(kNotInstalled))));
    }
    runtime::Task<Status> clear_service_fallback() override { co_return Status{}; }
    // Without a service nothing else can run the core beside a sidecar.
    runtime::Task<Status> ensure_allows_sidecar() override { co_return Status{}; }
    Result<std::filesystem::path> core_controller_socket() override {
        return fail(std::string(kNotInstalled));
    }
    runtime::Task<std::expected<void, ServiceStartFailure>> start_core(std::filesystem::path, int) override {
        // No refusal is attached because no service answered, so callers see neither of the codes
        // that end the retries.
        co_return std::unexpected(ServiceStartFailure{Failure(std::string(kNotInstalled)), std::nullopt});
    }
    runtime::Task<Status> stop_core() override { co_return fail(std::string(kNotInstalled)); }
    bool staging_allowed() override { return false; }
    runtime::Task<ServiceStageResult> stage_runtime(std::filesystem::path) override {
        co_return ServiceStageResult{ServiceStageResult::Kind::NotAsked, {}};
    }
    runtime::Task<Status> uninstall_service() override { co_return fail(std::string(kNotInstalled)); }
    // A constant, so comparing two readings never shows a change of owner.
    std::uint64_t owner_generation() override { return 0; }
    void start_provider_cache_sync() override {}
};

std::mutex g_port_mutex;
std::shared_ptr<CoreServicePort> g_port;

}  // namespace

std::shared_ptr<CoreServicePort> make_unavailable_service_port() {
    return std::make_shared<UnavailableServicePort>();
}

std::shared_ptr<CoreServicePort> core_service_port() {
    std::lock_guard lock(g_port_mutex);
    // Creation happens under the lock, so concurrent first callers get the same port.
    if (!g_port) g_port = make_unavailable_service_port();
    return g_port;
}

// Null is accepted: the next core_service_port() call then makes a new unavailable port.
void set_core_service_port(std::shared_ptr<CoreServicePort> port) {
    std::lock_guard lock(g_port_mutex);
    g_port = std::move(port);
}

}  // namespace norvane::manager
