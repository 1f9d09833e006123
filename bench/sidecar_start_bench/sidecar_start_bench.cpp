// From the ready line to the core's readiness on a machine without the
// privileged service: the program's own service port, whose pre-check asks
// the service before a sidecar starts, against the same port with that
// pre-check skipped (only the check that no other core runs). Both starts
// alternate in the same temporary home with the program's start options.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "bench/support/core_bench_home.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/service-ipc/transport.hpp"
#include "src/app/service_mode_setup.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/service/core_processes.hpp"
#include "src/enhance/runtime/runtime_file.hpp"

namespace fs = std::filesystem;
using namespace norvane;
using bench::median_ms;
using bench::run;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 12;

// The program's port with the sidecar pre-check left out: only the check
// that no other core runs, as before the pre-check asked the service.
class WithoutPreCheck final : public manager::CoreServicePort {
public:
    explicit WithoutPreCheck(std::shared_ptr<manager::CoreServicePort> port) : port_(std::move(port)) {}
    runtime::Task<manager::ServiceStatus> refresh_run_state() override { return port_->refresh_run_state(); }
    runtime::Task<Status> wait_for_service_readiness(int attempts,
                                                     std::chrono::steady_clock::duration interval) override {
        return port_->wait_for_service_readiness(attempts, interval);
    }
    runtime::Task<Status> run_readiness_probe() override { return port_->run_readiness_probe(); }
    runtime::Task<Status> clear_service_fallback() override { return port_->clear_service_fallback(); }
    runtime::Task<Status> ensure_allows_sidecar() override {
        co_return co_await runtime::run_blocking([] { return service::ensure_no_core_process(); });
    }
    Result<fs::path> core_controller_socket() override { return port_->core_controller_socket(); }
    runtime::Task<std::expected<void, manager::ServiceStartFailure>> start_core(fs::path path,
                                                                                int attempt) override {
        return port_->start_core(std::move(path), attempt);
    }
    runtime::Task<Status> stop_core() override { return port_->stop_core(); }
    bool staging_allowed() override { return port_->staging_allowed(); }
    runtime::Task<manager::ServiceStageResult> stage_runtime(fs::path path) override {
        return port_->stage_runtime(std::move(path));
    }
    runtime::Task<Status> uninstall_service() override { return port_->uninstall_service(); }
    std::uint64_t owner_generation() override { return port_->owner_generation(); }
    void start_provider_cache_sync() override { port_->start_provider_cache_sync(); }
    runtime::Task<manager::OwnCoreQuery> query_own_core() override { return port_->query_own_core(); }

private:
    std::shared_ptr<manager::CoreServicePort> port_;
};

}  // namespace

int main() {
    auto bench_home = bench::make_core_bench_home("sidecar-bench");
    if (!bench_home) return 1;
    const fs::path tmp = bench_home->tmp, socket = bench_home->socket;
    auto mihomo = bench_home->mihomo;
    // A machine without a service: its socket is one of the bench's own that
    // nothing serves, whatever service the machine runs.
    ::setenv(service_ipc::kServiceSocketSetting, (tmp / "no-service.sock").c_str(), 1);
    // No service manager either: the service counts as not installed.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fmt::format("unix:path={}", (tmp / "no-system-bus").string()).c_str(),
             1);

    // What the program does before its ready line: the service-mode
    // operations with the program's client settings and the registration probe.
    app::install_service_mode();
    run(app::probe_service_at_start());
    auto port = manager::core_service_port();

    auto make_manager = [&](std::shared_ptr<manager::CoreServicePort> service) {
        manager::CoreManagerOptions options;
        options.controller = [mihomo] { return mihomo; };
        options.sidecar_socket = [socket]() -> Result<fs::path> { return socket; };
        options.is_admin = [] { return false; };
        options.service = std::move(service);
        return manager::CoreManager::create(std::move(options));
    };
    auto ours = make_manager(port);
    auto base = make_manager(std::make_shared<WithoutPreCheck>(port));

    if (!run(config::generate_runtime_config())) return 1;
    run(config::Config::runtime()).commit();
    if (!run(config::generate_runtime_file())) return 1;

    auto start_to_ready = [](const std::shared_ptr<manager::CoreManager>& core) -> std::optional<double> {
        auto start = Clock::now();
        auto started = run(core->start_core_and_apply_proxy());
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        bool sidecar = core->running_mode() == manager::RunningMode::Sidecar;
        (void)run(core->stop_core());
        if (!started || !sidecar) {
            fmt::print(stderr, "the core did not start as a sidecar: {}\n",
                       started ? std::string("another running mode") : started.error().render());
            return std::nullopt;
        }
        return ms;
    };
    std::vector<double> ours_ms, base_ms;
    for (int i = 0; i < kRounds; ++i) {
        auto a = start_to_ready(ours);
        auto b = start_to_ready(base);
        if (!a || !b) return 1;
        ours_ms.push_back(*a);
        base_ms.push_back(*b);
    }
    const double o = median_ms(ours_ms), b = median_ms(base_ms);
    fmt::print("bench sidecar_start ready_to_core_ready_without_service {:.2f} ms\n", o);
    fmt::print("bench sidecar_start ready_to_core_ready_precheck_skipped {:.2f} ms\n", b);
    fmt::print("ratio sidecar_start_without_service {:.2f} target 1.2\n", o / b);
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
