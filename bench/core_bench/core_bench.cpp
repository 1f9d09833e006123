// Start-to-ready of the stand-in core through the core manager against
// spawning it and polling /version directly; one configuration update
// (generate, check, write, reload) against a bare check plus PUT /configs.
// Both sides poll at the same cadence and run in the same temporary home.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "bench/support/core_bench_home.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/platform/child_process.hpp"
#include "src/platform/process.hpp"

namespace fs = std::filesystem;
using namespace norvane;
using bench::median_ms;
using bench::run;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 30;
// A wait between polls can add up to its own length to a start, so a different value on either
// side would shift the ratio.
constexpr auto kPoll = 10ms;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    auto bench_home = bench::make_core_bench_home("core-bench");
    if (!bench_home) return 1;
    const fs::path tmp = bench_home->tmp, home = bench_home->home, socket = bench_home->socket;
    auto mihomo = bench_home->mihomo;

    manager::CoreManagerOptions options;
    options.probe_interval = kPoll;
    // The manager is handed the same client that the direct start polls with below, so both sides
    // reach the core in the same way.
    options.controller = [mihomo] { return mihomo; };
    options.sidecar_socket = [socket]() -> Result<fs::path> { return socket; };
    options.is_admin = [] { return false; };
    auto core = manager::CoreManager::create(options);

    // The order matters: the configuration is generated, then committed, then written to the file
    // whose path the direct start and the reload use.
    if (!run(config::generate_runtime_config())) return 1;
    run(config::Config::runtime()).commit();
    auto written = run(config::generate_runtime_file());
    if (!written) return 1;
    const fs::path config_path = *written;

    // Start to ready.
    std::vector<double> ours, base;
    // Each round starts the core through the manager, stops it, and then starts it directly. Both
    // are reached at the same socket, so one has to be gone before the other starts.
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        if (auto started = run(core->start_core_and_apply_proxy()); !started) {
            fmt::print(stderr, "start failed: {}\n", started.error().render());
            return 1;
        }
        ours.push_back(ms_since(start));
        (void)run(core->stop_core());

        platform::ChildCommand command;
        command.program = fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo";
        command.args = {"-d", home.string(), "-f", config_path.string(), "-ext-ctl-unix", socket.string()};
        start = Clock::now();
        // The clock runs from just before the spawn to the first answered version request; killing
        // the child and waiting for its exit come after the reading.
        auto child = platform::ChildProcess::spawn(command, {});
        if (!child) return 1;
        while (!run(mihomo->request_core_version())) std::this_thread::sleep_for(kPoll);
        base.push_back(ms_since(start));
        (void)(*child)->kill();
        while (!(*child)->exited()) std::this_thread::sleep_for(1ms);
    }
    // Both medians are taken here because the vectors are cleared and used again for the updates.
    const double start_ours = median_ms(ours), start_base = median_ms(base);

    // One update: each round changes the mixed port, so the check really runs.
    if (!run(core->start_core_and_apply_proxy())) return 1;
    ours.clear();
    base.clear();
    for (int i = 0; i < kRounds; ++i) {
        // Done before the clock starts, so finding a free port is not counted as part of the
        // update.
        config::set_mixed_port_override(platform::testing::free_loopback_port());
        auto start = Clock::now();
        auto updated = run(core->update_config_with_force(true));
        // An update can fail in two ways: the call returns an error, or it succeeds with an
        // outcome that is not valid. Either one ends the bench.
        if (!updated || !manager::is_valid(*updated)) {
            fmt::print(stderr, "update failed\n");
            return 1;
        }
        ours.push_back(ms_since(start));

        // Serialized after the update, so the direct check reads a configuration with this round's
        // port. Serializing and copying stay outside the baseline's time, which covers the check
        // and the reload alone.
        std::string text = *run(config::serialize_runtime_config());
        const fs::path copy = home / "bench-check.yaml";
        // The temporary stream is closed at the end of the statement, so the text is on file
        // before the check opens it.
        std::ofstream(copy) << text;
        start = Clock::now();
        platform::ProcessCommand check{(fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo").string(),
                                       {"-t", "-d", home.string(), "-f", copy.string()},
                                       {}};
        // Gives the check at most 30 seconds. A process that ran but exited with a code other than
        // 0 counts as a failure too.
        auto checked = platform::run_bounded_process(check, 30s);
        if (!checked || checked->exit_code != 0) return 1;
        // The reload names the file written at the start; the copy serves only the check.
        if (!run(mihomo->request_reload_configs(true, config_path.string()))) return 1;
        base.push_back(ms_since(start));
    }
    (void)run(core->stop_core());
    const double update_ours = median_ms(ours), update_base = median_ms(base);

    fmt::print("bench core_bench start_to_ready {:.2f} ms\n", start_ours);
    fmt::print("bench core_bench start_to_ready_baseline {:.2f} ms\n", start_base);
    // A start of 60 ms against 50 ms gives 1.20, just on the target.
    fmt::print("ratio start {:.2f} target 1.2\n", start_ours / start_base);
    fmt::print("bench core_bench update {:.2f} ms\n", update_ours);
    fmt::print("bench core_bench update_baseline {:.2f} ms\n", update_base);
    fmt::print("ratio update {:.2f} target 1.3\n", update_ours / update_base);
    // With an error code, remove_all reports a failed removal without throwing, so leftovers do
    // not spoil a finished run.
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
