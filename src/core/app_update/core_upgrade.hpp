#pragma once
// The core upgrade: the managed mihomo core beside the program is replaced by
// the core project's latest release (or alpha) build. The package is fetched
// over https (at most 64 MiB), its first entry is staged beside the managed
// core, run once to prove it starts and reports the expected version, and
// only then swapped in; the old core is kept aside and put back when the swap,
// the service hand-off or the restart fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "libs/draft/async_mutex.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/utils/runstate/running_mode.hpp"
#include "src/utils/net/http_client.hpp"

namespace norvane::app_update {

struct CoreUpgradeReport {
    bool upgraded = false;
};

struct CoreUpgradeSettings {
    // The core project's release area, ending in "/releases" (a build setting).
    std::string releases_url;
    // The folder of the managed core; empty: the program's own folder.
    std::filesystem::path core_dir;
    // Empty: the platform's roots; otherwise the only roots trusted.
    std::filesystem::path roots_file;
    std::chrono::milliseconds version_timeout{20000};
    std::chrono::milliseconds download_timeout{300000};
    // How long a core may take to print its version before it is killed.
    std::chrono::milliseconds version_run_limit{10000};
    // The cap of the downloaded package and of the core unpacked from it.
    std::uint64_t size_limit = 67108864;
    // The machine the core must run on, as uname names it; empty: this one.
    std::string machine;
};

// What the upgrade uses of the rest of the program; unset members take the
// program's own services where there are any.
struct CoreUpgradeHooks {
    // The settings' clash_core (latest value).
    std::function<runtime::Task<std::optional<std::string>>()> core_name;
    std::function<runstate::RunningMode()> running_mode;
    // Restarts the core (stop by its mode, start again, re-apply the system proxy).
    std::function<runtime::Task<Status>()> restart_core;
    // Hands a core executable to the privileged service.
    std::function<runtime::Task<Status>(std::filesystem::path)> hand_to_service;
    // Asks the front-end to reload the core configuration.
    std::function<void()> announce_refresh;
};

CoreUpgradeSettings build_core_upgrade_settings();

// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", starting with a
// letter or digit.
bool is_usable_version_text(std::string_view text);

// The core project's package name for a machine ("x86_64" gives
// "mihomo-linux-amd64-v2", "aarch64" "mihomo-linux-arm64"), or an error for a
// machine it builds no core for.
Result<std::string> core_package_build(std::string_view machine);

// Runs "<core> -v" (bounded in time) and returns the third word of its output.
Result<std::string> read_core_version(const std::filesystem::path& core, std::chrono::milliseconds limit);

class CoreUpgrader {
public:
    CoreUpgrader(CoreUpgradeSettings settings, CoreUpgradeHooks hooks);

    runtime::Task<Result<CoreUpgradeReport>> upgrade(bool force);

    // The proxy route and the latest version text of the channel.
    runtime::Task<Result<std::pair<net::ProxyChoice, std::string>>> resolve_latest_version(bool alpha);

private:
    CoreUpgradeSettings settings_;
    CoreUpgradeHooks hooks_;
    draft::AsyncMutex lock_;
};

CoreUpgrader& global_core_upgrader();
void install_global_core_upgrader(CoreUpgradeSettings settings, CoreUpgradeHooks hooks);

}  // namespace norvane::app_update
