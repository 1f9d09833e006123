/*
 * Keeps backup archives in one folder: new ones are moved in, and others are listed, deleted or
 * copied in and out. Each operation on the folder asks dirs::local_backup_dir() for it and passes
 * a failure on. Names given for deletion or export must pass check_backup_file_name before they
 * are joined to the folder, while an import takes the last component of the source path. The
 * listing, unlinking and copying run inside run_blocking_result, in lambdas that capture by value.
 */
#include "src/core/backup/local.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "libs/codec/ascii.hpp"
#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "src/core/backup/archive.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::backup {

namespace fs = std::filesystem;

namespace {

// The lossy conversion changes text only where bytes are invalid, so an unchanged result proves
// validity; a U+FFFD properly encoded in the input still passes.
bool is_valid_utf8(std::string_view text) {
    return codec::utf8_lossy(text) == text;
}

}  // namespace

Status check_backup_file_name(std::string_view name) {
    // Only the exact names "." and ".." are refused: without a separator, the dots in "a..b"
    // cannot climb. An absolute name must not get through, since joining one to a path replaces
    // the folder.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos)
        return fail(std::string(kInvalidBackupFileName));
    return {};
}

std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = stamp;
    if (nanoseconds != 0) {
        // Padding to nine digits keeps the place value: 5000000 becomes "005000000", then "005".
        std::string digits = fmt::format("{:09}", nanoseconds);
        // The coarser test comes first, as a multiple of 1000000 is also one of 1000: 123000000
        // would otherwise give "123000".
        if (nanoseconds % 1000000 == 0) {
            digits.resize(3);
        } else if (nanoseconds % 1000 == 0) {
            digits.resize(6);
        }
        out += "." + digits;
    }
    return out + "+00:00";
}

runtime::Task<Status> create_local_backup() {
    auto archive = co_await create_backup_archive();
    if (!archive) {
        NV_LOG_ERROR(Backup, "Failed to create local backup: {}", archive.error().render());
        co_return std::unexpected(std::move(archive.error()));
    }
    auto folder = dirs::local_backup_dir();
    // The archive already exists by now, so it is discarded before leaving; the result of that is
    // ignored, and the caller gets the folder's error.
    if (!folder) {
        (void)discard_backup_archive(*archive);
        co_return std::unexpected(std::move(folder.error()));
    }
    fs::path destination = *folder / archive->file_name;
    auto moved = co_await move_backup_file(archive->path, destination);
    if (!moved) {
        NV_LOG_ERROR(Backup, "Failed to move local backup file to {}: {}", destination.string(),
                     moved.error().render());
    }
    // Runs after a successful move as well as a failed one. A failed cleanup is logged only when
    // the move failed too, and never changes the returned status.
    if (auto removed = discard_backup_archive(*archive); !removed && !moved) {
        NV_LOG_WARN(Backup, "Failed to remove temp backup file after move error: {}",
                    removed.error().render());
    }
    co_return moved;
}

runtime::Task<Result<std::vector<LocalBackupFile>>> list_local_backup() {
    auto folder = dirs::local_backup_dir();
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    co_return co_await runtime::run_blocking_result(
        [folder = *folder]() -> Result<std::vector<LocalBackupFile>> {
            std::vector<LocalBackupFile> out;
            std::error_code ec;
            // No folder means no backups yet: an empty list, not an error.
            if (!fs::exists(folder, ec)) return out;
            fs::directory_iterator it(folder, ec);
            if (ec) return fail(Failure::from_error_code(ec));
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) return fail(Failure::from_error_code(ec));
                struct stat st {};
                // lstat does not follow links, so a link to a regular file is skipped below just
                // like a folder.
                if (::lstat(it->path().c_str(), &st) != 0) return fail(Failure::from_errno(errno));
                if (!S_ISREG(st.st_mode)) continue;
                std::string name = it->path().filename().string();
                // An archive being copied in, or a copy cut off, is no backup.
                if (files::temporary_file_writer(name)) continue;
                // Deleting and exporting find the file by this name, so one with replaced bytes
                // would no longer lead to it.
                if (!is_valid_utf8(name)) continue;
                out.push_back(LocalBackupFile{
                    name, codec::utf8_lossy(it->path().string()),
                    rfc3339_utc(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)),
                    static_cast<std::uint64_t>(st.st_size)});
            }
            // A failed increment also ends the loop; without this check a partial list would pass
            // as complete.
            if (ec) return fail(Failure::from_error_code(ec));
            // Descending by name, not by file time: names that differ only in a year-first
            // timestamp come newest first.
            std::stable_sort(out.begin(), out.end(),
                             [](const auto& a, const auto& b) { return a.filename > b.filename; });
            return out;
        });
}

runtime::Task<Status> delete_local_backup(std::string filename) {
    if (auto ok = check_backup_file_name(filename); !ok) co_return ok;
    auto folder = dirs::local_backup_dir();
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    fs::path target = *folder / filename;
    std::error_code ec;
    // Looks at the link itself, so a dangling link counts as present and can be deleted. A missing
    // file is success, which makes repeated deletion harmless.
    if (!fs::exists(fs::symlink_status(target, ec))) {
        NV_LOG_DEBUG(Backup, "Local backup file not found: {}", filename);
        co_return Status{};
    }
    co_return co_await runtime::run_blocking_result([target]() -> Status {
        // ENOENT here means the file went away after the check above, which is the wanted outcome.
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(Failure::from_errno(errno));
        NV_LOG_DEBUG(File, "Removed file: {}", files::quote_path(target));
        return {};
    });
}

runtime::Task<Result<std::string>> import_local_backup(std::string source_text) {
    fs::path source(source_text);
    auto folder = dirs::local_backup_dir();
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    co_return co_await runtime::run_blocking_result(
        [source, source_text, folder = *folder]() -> Result<std::string> {
            std::error_code ec;
            // A dangling link passes this test and is refused by the next one, which follows
            // links.
            if (!fs::exists(fs::symlink_status(source, ec)))
                return fail("Backup file not found: " + source_text);
            if (!fs::is_regular_file(source, ec) || ec)
                return fail("Backup path is not a file: " + source_text);
            std::string name = source.filename().string();
            auto dot = name.rfind('.');
            // The npos test must come before substr: npos + 1 wraps to 0, and a file named just
            // "zip" would count as its own extension. A dot at 0 refuses ".zip", which has no
            // stem.
            if (dot == std::string::npos || dot == 0 || !is_valid_utf8(name.substr(dot + 1)) ||
                codec::ascii_lower(name.substr(dot + 1)) != "zip") {
                return fail("Only .zip backup files are supported");
            }
            if (!is_valid_utf8(name)) return fail(std::string(kInvalidBackupFileName));
            fs::path target = folder / name;
            // Importing a file already in the folder succeeds without a copy; after the existence
            // check below it would be refused as a duplicate.
            if (target == source) return name;
            fs::create_directories(target.parent_path(), ec);
            if (ec) return fail(Failure::from_error_code(ec));
            if (fs::exists(fs::symlink_status(target, ec)))
                return fail("Backup file already exists: " + name);
            if (auto copied = files::copy_file_atomic_blocking(source, target, kBackupFileMode); !copied)
                return fail("Failed to import backup file: " + copied.error().render());
            return name;
        });
}

runtime::Task<Status> export_local_backup(std::string filename, std::string destination_text) {
    if (auto ok = check_backup_file_name(filename); !ok) co_return ok;
    auto folder = dirs::local_backup_dir();
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    fs::path source = *folder / filename;
    fs::path destination(destination_text);
    co_return co_await runtime::run_blocking_result([source, destination, filename]() -> Status {
        std::error_code ec;
        if (!fs::exists(source, ec)) return fail("Backup file not found: " + filename);
        // A bare name such as "copy.zip" has no parent, so there is no folder to create.
        if (destination.has_parent_path()) {
            fs::create_directories(destination.parent_path(), ec);
            if (ec) return fail(Failure::from_error_code(ec));
        }
        if (auto copied = files::copy_file_atomic_blocking(source, destination, kBackupFileMode); !copied)
            return fail("Failed to export backup file: " + copied.error().render());
        return {};
    });
}

}  // namespace norvane::backup
