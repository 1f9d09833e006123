/*
 * Builds the application's paths from one home folder, which is either pinned by
 * pin_app_home_dir() or worked out from the environment on each call. Most path functions append
 * fixed names through home_child(), and those for log and backup folders also create them. The
 * resources folder comes from a registered provider instead. The pinned path and the provider are
 * shared state, each behind its own mutex.
 */
#include <mutex>
#include <optional>

#include "libs/logging/log.hpp"
#include "src/platform/folders.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::dirs {

namespace fs = std::filesystem;

namespace {

std::mutex g_provider_mutex;
ResourceDirProvider g_resource_dir_provider;

// Only joins names, without touching the disk; {"logs", "latest.log"} gives
// <home>/logs/latest.log.
Result<path> home_child(std::initializer_list<std::string_view> names) {
    auto home = app_home_dir();
    if (!home) return home;
    path p = std::move(*home);
    for (auto name : names) p /= name;
    return p;
}

// Creates the folder with its parents; a failure is the caller's to drop.
Result<path> created_home_child(std::initializer_list<std::string_view> names, bool keep_failure) {
    auto dir = home_child(names);
    if (!dir) return dir;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    // With keep_failure false the path is returned even though the folder may not exist, so a
    // caller learns of it only when opening a file there.
    if (ec && keep_failure) {
        return fail(Failure::from_error_code(ec).context(
            fmt::format("failed to create folder \"{}\"", dir->string())));
    }
    return dir;
}

}  // namespace

Result<path> app_home_dir_from_environment() {
    auto data = platform::roaming_app_data_dir();
    if (!data) return fail("Failed to get the app home directory");
    return *data / kAppIdentifier;
}

namespace {
std::mutex g_home_mutex;
std::optional<path> g_pinned_home;
}  // namespace

// Affects later calls only: paths already handed out keep the old home folder. Pinning again
// replaces the earlier path.
void pin_app_home_dir(path resolved) {
    std::lock_guard lock(g_home_mutex);
    g_pinned_home = std::move(resolved);
}

Result<path> app_home_dir() {
    {
        std::lock_guard lock(g_home_mutex);
        // Returns a copy made under the lock, so a later pin cannot change it.
        if (g_pinned_home) return *g_pinned_home;
    }
    return app_home_dir_from_environment();
}

Result<path> pallow_config_path() {
    return home_child({"pallow.yaml"});
}
Result<path> profiles_path() {
    return home_child({"profiles.yaml"});
}
Result<path> app_profiles_dir() {
    return home_child({"profiles"});
}
Result<path> app_log_path() {
    return home_child({"logs", "latest.log"});
}

Result<path> service_log_dir() {
    return created_home_child({"logs", "service"}, false);
}
Result<path> sidecar_log_dir() {
    return created_home_child({"logs", "sidecar"}, false);
}

Result<path> core_latest_log_path() {
    if (runstate::current_running_mode() == runstate::RunningMode::Service) {
        auto dir = service_log_dir();
        if (!dir) return dir;
        return *dir / "service_latest.log";
    }
    auto dir = sidecar_log_dir();
    if (!dir) return dir;
    return *dir / "sidecar_latest.log";
}

Result<path> local_backup_dir() {
    return created_home_child({"norvane-backup"}, true);
}

void set_resource_dir_provider(ResourceDirProvider provider) {
    std::lock_guard lock(g_provider_mutex);
    g_resource_dir_provider = std::move(provider);
}

Result<path> app_resources_dir() {
    // The provider is copied under the lock and called after its release, so it may take its time
    // or register another provider without a deadlock.
    ResourceDirProvider provider;
    {
        std::lock_guard lock(g_provider_mutex);
        provider = g_resource_dir_provider;
    }
    if (!provider) return fail("App handle not initialized");
    auto dir = provider();
    if (!dir) {
        NV_LOG_ERROR(File, "Failed to get the resource directory: {}", dir.error().render());
        return fail("Failed to get the resource directory");
    }
    return *dir / "resources";
}

}  // namespace norvane::dirs
