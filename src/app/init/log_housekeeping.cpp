/*
 * Cleans the log tree in two stages: snapshot files go whatever their age, then dated files go by
 * age. delete_expired_logs is the outermost step and turns a returned failure into a warning.
 * Below it, delete_log_files supplies the home folder's paths and a retention callback to
 * delete_log_files_in, which fixes the order of the stages. A folder that cannot be listed ends
 * the pass with an error, while the result of removing a single file is ignored.
 */
#include "src/app/init/log_housekeeping.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/dirs/log_files.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::init {

namespace fs = std::filesystem;

std::optional<std::int64_t> log_retention_days(std::optional<std::int32_t> auto_log_clean) {
    if (!auto_log_clean) return std::nullopt;
    switch (*auto_log_clean) {
        case 1:
            return 1;
        case 2:
            return 7;
        case 3:
            return 30;
        case 4:
            return 90;
        default:
            // Zero, negative numbers and numbers above 4 end here just like an unset value, so an
            // unknown setting keeps files instead of deleting them.
            return std::nullopt;
    }
}

namespace {

// Present when the file system reports metadata for the path, whatever it is.
bool present(const fs::path& path) {
    std::error_code ec;
    // A path that cannot be queried counts as absent, because exists returns false when it reports
    // an error through ec.
    return fs::exists(path, ec);
}

// The folder's entries in listing order, or the listing failure with the
// given texts.
Result<std::vector<fs::directory_entry>> list_folder(const fs::path& dir, std::string_view open_text,
                                                     std::string_view next_text) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(Failure::from_error_code(ec).context(fmt::format("{}{}", open_text, dir.string())));
    // Entries are gathered in full before the callers remove anything, so a deletion cannot
    // disturb a directory that is still being walked.
    std::vector<fs::directory_entry> entries;
    // A failed step leaves ec set; the check after the loop then returns the failure and drops the
    // entries read so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    if (ec) return fail(Failure::from_error_code(ec).context(fmt::format("{}{}", next_text, dir.string())));
    return entries;
}

runtime::Task<Status> delete_dated_logs(fs::path dir, std::int64_t days, std::string_view open_text,
                                        std::string_view next_text) {
    // The lambda borrows dir and the two texts by reference, which holds because this coroutine's
    // frame stays alive while it waits here.
    auto entries = co_await runtime::run_blocking([&] { return list_folder(dir, open_text, next_text); });
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (auto& entry : *entries) {
        // Names that carry no valid date are simply not ours to remove.
        (void)co_await dirs::delete_expired_log_file(std::move(entry), days);
    }
    co_return Status{};
}

}  // namespace

runtime::Task<Status> delete_log_snapshots(fs::path app_log_dir) {
    const fs::path folders[] = {app_log_dir / "temp", app_log_dir / "service" / "temp",
                                app_log_dir / "sidecar" / "temp"};
    for (const auto& dir : folders) {
        // A missing folder is skipped without an error. A plain file with that name passes this
        // test and fails in the listing instead.
        if (!present(dir)) continue;
        auto entries = co_await runtime::run_blocking([&] {
            return list_folder(dir, "failed to read log snapshot directory ",
                               "failed to read next entry in log snapshot directory ");
        });
        if (!entries) co_return std::unexpected(std::move(entries.error()));
        for (const auto& entry : *entries) {
            // The match is case-sensitive, and a file named just ".log" has an empty extension, so
            // "a.LOG" and ".log" both stay.
            if (entry.path().extension() != ".log") continue;
            (void)co_await files::remove_file_if_exists(entry.path());
            NV_LOG_DEBUG(Setup, "delete snapshot log file: {}", entry.path().string());
        }
    }
    co_return Status{};
}

runtime::Task<Status> delete_log_files_in(fs::path app_log_dir, fs::path service_log_dir,
                                          RetentionSource retention) {
    bool app_exists = present(app_log_dir);
    bool service_exists = present(service_log_dir);
    if (!app_exists && !service_exists) co_return Status{};
    if (app_exists) {
        // Runs before the retention is asked for, so snapshots go even when no retention is set; a
        // failure here leaves the dated files untouched.
        if (auto s = co_await delete_log_snapshots(app_log_dir); !s) co_return s;
    }
    auto days = co_await retention();
    if (!days) co_return Status{};
    NV_LOG_DEBUG(Setup, "try to delete log files, day: {}", *days);
    // A listing does not descend into subfolders, so a service folder nested in the application
    // folder needs the second call below.
    if (app_exists) {
        auto s = co_await delete_dated_logs(app_log_dir, *days, "failed to read log directory ",
                                            "failed to read next entry in log directory ");
        if (!s) co_return s;
    }
    if (service_exists) {
        auto s = co_await delete_dated_logs(service_log_dir, *days, "failed to read service log directory ",
                                            "failed to read next entry in service log directory ");
        if (!s) co_return s;
    }
    co_return Status{};
}

runtime::Task<Status> delete_log_files() {
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    // The service log folder by name: looking it up through dirs would create it.
    fs::path app_logs = *home / "logs";
    co_return co_await delete_log_files_in(
        app_logs, app_logs / "service", []() -> runtime::Task<std::optional<std::int64_t>> {
            auto settings = co_await config::Config::pallow();
            co_return log_retention_days(settings.committed()->auto_log_clean);
        });
}

runtime::Task<void> delete_expired_logs() {
    if (auto s = co_await delete_log_files(); !s) {
        NV_LOG_WARN(Setup, "Failed to clean old logs: {}", s.error().render());
    }
    // Reached after a failed pass too, so this message marks the end of the task and not its
    // success.
    NV_LOG_DEBUG(Setup, "后台日志清理任务完成");
}

}  // namespace norvane::init
