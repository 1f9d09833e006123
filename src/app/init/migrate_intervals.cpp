/*
 * Raises short profile update intervals once and records that with a marker file. The order
 * carries the guarantee: check the marker, change the document in memory, save it if anything
 * changed, and write the marker last. A failure at an earlier step returns before the marker is
 * written, so a later start tries again.
 */
#include "src/app/init/migrate_intervals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::init {

namespace fs = std::filesystem;

namespace {

// A missing file is a plain false; an error means the state could not be determined, and the
// migration then stops instead of guessing.
Result<bool> marker_exists(const fs::path& path) {
    std::error_code ec;
    bool found = fs::exists(path, ec);
    if (ec) return fail(Failure::from_error_code(ec));
    return found;
}

Status write_empty_marker(const fs::path& path) {
    // An existing regular file is accepted and emptied, while O_NOFOLLOW makes the open fail if
    // the marker path is a symbolic link.
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return fail(Failure::from_errno(errno));
    return {};
}

}  // namespace

runtime::Task<Status> migrate_profile_update_intervals(const config::ProfilesDraft& profiles) {
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    const fs::path marker = *home / ".update-interval-migrated";

    auto exists = co_await runtime::run_blocking([&marker] { return marker_exists(marker); });
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    if (*exists) co_return Status{};

    // Kept in a named variable so that the guard lives until the coroutine ends, across the change
    // in memory and both file writes.
    auto guard = co_await config::lock_profiles_update();
    auto raised = co_await profiles.with_data_modify_returning<std::size_t>(
        [](config::IProfiles copy) -> runtime::Task<Result<std::pair<config::IProfiles, std::size_t>>> {
            // An unset list is not the same as an empty one: an empty list passes with a count of
            // 0 and still gets the marker.
            if (!copy.items)
                co_return fail("profiles.yaml was not loaded; refusing to record the migration as done");
            std::size_t count = 0;
            for (auto& item : *copy.items) {
                if (!item.option || !item.option->update_interval) continue;
                std::uint64_t& minutes = *item.option->update_interval;
                // 0 is left as it is. For example, 30 and 1439 both become 1440 and are counted,
                // while 1440 and 2880 stay.
                if (minutes > 0 && minutes < kMinUpdateInterval) {
                    minutes = kMinUpdateInterval;
                    ++count;
                }
            }
            co_return std::pair{std::move(copy), count};
        });
    if (!raised) co_return std::unexpected(std::move(raised.error()));
    if (*raised != 0) {
        // Memory holds the raised intervals now; the file follows. When the
        // write fails the marker stays absent and the next start writes again.
        if (auto saved = co_await config::persist_profiles(*profiles.committed()); !saved) co_return saved;
        NV_LOG_INFO(Setup, "已将 {} 个订阅的自动更新间隔提升到 {} 分钟", *raised, kMinUpdateInterval);
    }
    co_return co_await runtime::run_blocking([&marker] { return write_empty_marker(marker); });
}

runtime::Task<Status> migrate_profile_update_intervals() {
    auto profiles = co_await config::Config::profiles();
    co_return co_await migrate_profile_update_intervals(profiles);
}

}  // namespace norvane::init
