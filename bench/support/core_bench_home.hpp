#pragma once
// The temporary home the core benchmarks share: data and runtime folders,
// lock files and a mixed port of the bench's own (another program may hold
// the machine's lock files or the default port), the stand-in core as the
// core, and a controller client on the core's socket there. Header-only: the
// benches that use it already link the core manager and the stand-in core.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/controller/mihomo.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/platform/testing/free_port.hpp"

namespace norvane::bench {

template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

inline double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct CoreBenchHome {
    std::filesystem::path tmp;
    std::filesystem::path home;
    std::filesystem::path socket;
    std::shared_ptr<controller::Mihomo> mihomo;
};

// `name` goes into the temporary folder's name; nothing when it cannot be made.
inline std::optional<CoreBenchHome> make_core_bench_home(const std::string& name) {
    namespace fs = std::filesystem;
    std::string pattern = "/tmp/nv-" + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    CoreBenchHome h;
    h.tmp = pattern;
    fs::create_directories(h.tmp / "run");
    fs::permissions(h.tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_DATA_HOME", (h.tmp / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (h.tmp / "run").c_str(), 1);
    ::unsetenv("NORVANE_STUB_CORE");
    ::unsetenv("NORVANE_STUB_CORE_FILE");
    ::unsetenv("NORVANE_STUB_CORE_JOURNAL");
    ::setenv("NORVANE_SERVICE_LOCK_FILE", (h.tmp / "core-execution.lock").c_str(), 1);
    ::setenv("NORVANE_SERVICE_LEGACY_LOCK_FILE", (h.tmp / "legacy.lock").c_str(), 1);
    ::setenv("NORVANE_CORE_USER_LOCK_FILE", (h.tmp / "run" / "user.lock").c_str(), 1);
    config::set_mixed_port_override(platform::testing::free_loopback_port());
    h.home = h.tmp / "data" / "com.norvane.pallow";
    fs::create_directories(h.home);
    h.socket = h.tmp / "run" / "core.sock";
    validate::set_core_dir_provider([]() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });

    controller::ControllerPluginOptions controller_options;
    controller_options.socket_path = h.socket.string();
    controller_options.home_dir = [home = h.home]() -> Result<fs::path> { return home; };
    h.mihomo = *controller::Mihomo::create(std::move(controller_options));
    return h;
}

}  // namespace norvane::bench
