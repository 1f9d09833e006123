/*
 * Looks after the DNS override file and brings it into the running configuration. Saving only
 * replaces the file; the runtime configuration changes when apply_dns_config has the core manager
 * regenerate it. The lock here orders saves among themselves, and the reading and checking
 * functions do not take it. File reads go through run_blocking, with the path copied into the
 * lambda.
 */
#include "src/cmd/dns_file.hpp"

#include <filesystem>
#include <system_error>

#include "libs/draft/async_mutex.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/yaml.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/validate/file_validation.hpp"
#include "src/enhance/yaml_emitter.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::cmd {

namespace {

namespace fs = std::filesystem;

Result<fs::path> dns_config_path() {
    auto home = dirs::app_home_dir();
    if (!home) return fail(home.error().message());
    return *home / kDnsConfigFileName;
}

// Any error from status counts as absent: a missing file, a dangling symbolic link, since status
// follows links, or a folder that may not be searched. A directory of that name counts as present
// and is left for the later read to deal with.
bool file_present(const fs::path& path) {
    std::error_code ec;
    fs::status(path, ec);
    return !ec;
}

draft::AsyncMutex& save_lock() {
    // Never destroyed: work still running while the process exits may hold it.
    static draft::AsyncMutex& mutex = *new draft::AsyncMutex();
    return mutex;
}

}  // namespace

runtime::Task<Result<std::optional<std::string>>> read_dns_config_content() {
    auto path = dns_config_path();
    if (!path) co_return fail(std::move(path.error()));
    auto read = co_await runtime::run_blocking([p = *path]() -> Result<std::optional<std::string>> {
        std::error_code ec;
        // Only a definite "not there" gives the empty optional. If exists itself reports an error,
        // the read below still runs and its result decides, so an unreadable folder is not
        // mistaken for a missing file.
        if (!fs::exists(p, ec) && !ec) return std::optional<std::string>();
        auto text = files::read_utf8_file_blocking(p);
        if (!text) return fail(std::move(text.error()));
        return std::optional<std::string>(std::move(*text));
    });
    co_return read;
}

runtime::Task<Status> save_dns_config(values::YamlMapping mapping) {
    auto path = dns_config_path();
    if (!path) co_return fail(std::move(path.error()));
    // Turned into text before the lock is taken, so a mapping that cannot be written neither waits
    // for other saves nor touches the file.
    auto text = values::write_yaml_mapping(mapping);
    if (!text) co_return fail(std::move(text.error()));
    // Held until the coroutine ends, which covers the whole write. Of two saves started together,
    // the one that gets the lock last leaves its content in the file.
    auto held = co_await save_lock().lock();
    if (auto written = co_await files::write_file_atomic(*path, enhance::emit_yaml(*text)); !written)
        co_return written;
    NV_LOG_INFO(Config, "DNS config saved to {}", path->string());
    co_return Status{};
}

runtime::Task<Result<enhance::ValidationOutcome>> validate_dns_config() {
    auto path = dns_config_path();
    if (!path) co_return fail(std::move(path.error()));
    // A missing file is a verdict here, not a failure: the Result succeeds and carries an invalid
    // outcome. The branch above, where the home folder cannot be found, is a real failure.
    if (!file_present(*path)) {
        constexpr std::string_view kMissing = "DNS config file not found";
        co_return enhance::ValidationOutcome::invalid(enhance::classify_validation_error(kMissing),
                                                      std::string(kMissing));
    }
    co_return co_await validate::validate_config_file(path->string(), true);
}

runtime::Task<Status> check_dns_config_for_apply() {
    auto path = dns_config_path();
    if (!path) co_return fail(std::move(path.error()));
    if (!file_present(*path)) {
        NV_LOG_WARN(Config, "DNS config file not found: {}", path->string());
        co_return fail("DNS config file not found");
    }
    // The file can still vanish after the presence check; the read then fails and its error is
    // returned instead of the "not found" text.
    auto text = co_await runtime::run_blocking([p = *path] { return files::read_utf8_file_blocking(p); });
    if (!text) {
        NV_LOG_ERROR(Config, "Failed to read DNS config {}: {}", path->string(), text.error().render());
        co_return fail(std::move(text.error()));
    }
    // Only the success of the parse matters; the mapping itself is dropped when the function
    // returns.
    auto parsed = files::parse_yaml_mapping(*text, *path);
    if (!parsed) {
        NV_LOG_ERROR(Config, "Failed to parse DNS config {}: {}", path->string(), parsed.error().render());
        co_return fail(std::move(parsed.error()));
    }
    co_return Status{};
}

namespace {

// Both texts are views that are used after an await, so they must outlive the task; the callers
// here pass string literals.
runtime::Task<std::expected<void, DnsApplyFailure>> regenerate_for_dns(std::string_view failed_log,
                                                                       std::string_view done_log) {
    auto applied = co_await manager::core_manager()->update_runtime_config();
    if (!applied) {
        NV_LOG_ERROR(Config, "{}: {}", failed_log, applied.error().render());
        co_return std::unexpected(
            DnsApplyFailure{DnsApplyFailure::Step::Regenerate, std::move(applied.error())});
    }
    NV_LOG_INFO(Config, "{}", done_log);
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    co_return std::expected<void, DnsApplyFailure>{};
}

}  // namespace

runtime::Task<std::expected<void, DnsApplyFailure>> apply_dns_config(bool apply) {
    // `apply` decides only whether the file is checked first and which texts are logged; the
    // regeneration call is the same in both branches and is not told of the choice. Without it, a
    // missing or broken file does not stop the call at this point.
    if (!apply) {
        NV_LOG_INFO(Config, "DNS settings disabled, regenerating config");
        co_return co_await regenerate_for_dns("failed to apply the regenerated config",
                                              "Config regenerated successfully");
    }
    // With `apply` set and no file, the caller gets Step::Check with "DNS config file not found",
    // and the core manager is not called.
    if (auto checked = co_await check_dns_config_for_apply(); !checked)
        co_return std::unexpected(DnsApplyFailure{DnsApplyFailure::Step::Check, std::move(checked.error())});
    co_return co_await regenerate_for_dns("failed to apply the config with DNS",
                                          "DNS config successfully applied");
}

}  // namespace norvane::cmd
