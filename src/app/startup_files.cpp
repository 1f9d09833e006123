#include "src/app/startup_files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/platform/process.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::app {

namespace fs = std::filesystem;

namespace {

// The limit of the script's own process: kStartupScriptLimit unless the
// environment names another number of milliseconds.
std::chrono::steady_clock::duration startup_script_limit() {
    auto named = platform::environment_milliseconds("NORVANE_STARTUP_SCRIPT_LIMIT_MS");
    if (!named) {
        NV_LOG_WARN(Setup, "{}", named.error().message());
        return kStartupScriptLimit;
    }
    if (!*named) return kStartupScriptLimit;
    return **named;
}

}  // namespace

runtime::Task<Status> run_startup_script() {
    const config::Config* store = co_await config::global_config();
    co_return co_await run_startup_script_at(store->pallow_draft().committed()->startup_script,
                                             startup_script_limit());
}

runtime::Task<Status> run_startup_script_at(std::optional<std::string> script,
                                            std::chrono::steady_clock::duration limit) {
    if (!script || script->empty()) co_return Status{};
    const std::string& path = *script;
    platform::ProcessCommand command;
    if (path.ends_with(".sh")) {
        command.program = "bash";
    } else if (path.ends_with(".ps1")) {
        // The file is run as a script, never read as a command line.
        command.program = "powershell";
        command.args = {"-NoProfile", "-File"};
    } else if (path.ends_with(".bat")) {
        // PowerShell would read the path as command text (a ";" or "$(...)" in
        // the name runs), and its -File takes only ".ps1": a batch file has no
        // safe runner here. The caller logs the returned failure.
        co_return fail(fmt::format("batch startup scripts are not run on this platform: {}", path));
    } else {
        co_return fail(fmt::format("unsupported script extension: {}", path));
    }
    // A relative path would depend on whatever folder the program started in.
    if (!fs::path(path).is_absolute())
        co_return fail(fmt::format("startup script must be an absolute path: {}", path));
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) co_return fail(fmt::format("script not found: {}", path));
    if (!fs::is_regular_file(status)) co_return fail(fmt::format("startup script is not a file: {}", path));
    command.args.push_back(path);
    command.working_dir = fs::path(path).has_parent_path() ? fs::path(path).parent_path() : fs::path(path);

    auto ran = co_await runtime::run_blocking(
        [command, limit] { return platform::run_bounded_own_process(command, limit); });
    if (!ran) co_return fail(std::move(ran.error()));
    if (ran->timed_out) {
        // The caller logs the failure; a line here would report it twice.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        co_return fail(fmt::format(
            "startup script {}: its process did not end within {} ms and was ended with its process group; "
            "start a long-running helper in the background (\"helper &\") so that the script can end",
            files::quote_path(path), ms));
    }
    NV_LOG_INFO(Setup, "startup script {} ended with {}", path,
                ran->exit_code ? fmt::format("code {}", *ran->exit_code) : std::string("a signal"));
    co_return Status{};
}

namespace {

constexpr std::array<std::string_view, 4> kGeoFiles = {"Country.mmdb", "ASN.mmdb", "geoip.dat",
                                                       "geosite.dat"};

void copy_resource_file(const fs::path& source, const fs::path& target, std::string_view name) {
    // A temporary copy renamed over the target: the core never reads half a database.
    if (auto copied = files::copy_file_atomic_blocking(source, target, 0600); !copied) {
        NV_LOG_ERROR(Setup, "failed to copy resource {} to {}: {}", source.string(), target.string(),
                     copied.error().render());
        return;
    }
    NV_LOG_DEBUG(Setup, "resources copied '{}'", name);
}

}  // namespace

runtime::Task<void> copy_geo_resources(fs::path resources, fs::path home) {
    co_await runtime::run_blocking([resources, home] {
        std::error_code ec;
        fs::create_directories(home, ec);
        fs::create_directories(resources, ec);
        std::vector<std::string_view> not_shipped;
        for (std::string_view name : kGeoFiles) {
            fs::path source = resources / name;
            fs::path target = home / name;
            // A build without the databases is normal: the core fetches them itself.
            if (!fs::exists(source, ec)) {
                not_shipped.push_back(name);
                continue;
            }
            if (!fs::exists(target, ec)) {
                copy_resource_file(source, target, name);
                continue;
            }
            std::error_code source_ec, target_ec;
            auto source_time = fs::last_write_time(source, source_ec);
            auto target_time = fs::last_write_time(target, target_ec);
            if (!source_ec && !target_ec) {
                if (source_time > target_time) copy_resource_file(source, target, name);
                continue;
            }
            NV_LOG_DEBUG(Setup, "failed to get modified '{}'", name);
            copy_resource_file(source, target, name);
        }
        if (!not_shipped.empty())
            NV_LOG_INFO(Setup, "the resources folder holds no {}; nothing copied for them",
                        fmt::join(not_shipped, ", "));
    });
}

runtime::Task<Status> init_geo_resources() {
    auto home = dirs::app_home_dir();
    if (!home) co_return fail(std::move(home.error()));
    auto resources = dirs::app_resources_dir();
    if (!resources) co_return fail(std::move(resources.error()));
    co_await copy_geo_resources(*resources, *home);
    co_return Status{};
}

}  // namespace norvane::app
