/*
 * Marks each staging folder with the process that writes it, and later clears away the folders
 * whose process has ended. make_staging_folder creates the folder and its writer file; the sweep
 * reads that file back and asks the platform layer whether the process is gone. The two sides
 * share only the text format of writer_text and read_writer, so both must change together. Errors
 * in making a folder go to the caller, while the clean-up returns nothing and logs what it failed
 * to remove.
 */
#include "src/core/backup/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "libs/logging/log.hpp"
#include "src/core/backup/archive.hpp"
#include "src/platform/process.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/files/held_folder.hpp"

namespace norvane::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriterHeading = "norvane staging folder";
// Has to hold the whole writer file: the heading and its newline take 23 bytes, which leaves 488
// for the stamp and 1 for the last newline.
constexpr std::size_t kMaxWriterBytes = 512;

std::string writer_text(const platform::ProcessStamp& stamp) {
    return fmt::format("{}\n{}\n", kWriterHeading, platform::render_process_stamp(stamp));
}

// Undoes writer_text: the heading line and the last newline are cut off, and what lies between
// must parse as a stamp. A stamp without the heading is refused, so a file of another kind names
// no writer.
std::optional<platform::ProcessStamp> read_writer(std::string_view text) {
    std::string heading = std::string(kWriterHeading) + "\n";
    if (!text.starts_with(heading) || !text.ends_with('\n')) return std::nullopt;
    text.remove_prefix(heading.size());
    text.remove_suffix(1);
    return platform::parse_process_stamp(text);
}

Status write_writer_file(const fs::path& folder) {
    auto stamp = platform::this_process_stamp();
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    const fs::path path = folder / std::string(kStagingWriterFile);
    // O_EXCL makes this fail if the name is already there, even as a link, so an existing file is
    // never overwritten or taken over.
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(Failure::from_errno(errno));
    if (auto written = files::write_all(fd.get(), writer_text(*stamp)); !written) return written;
    // Flushed before the folder is handed out: a writer file left empty by a system crash would
    // name nobody, and the sweep would leave the folder for good.
    if (::fsync(fd.get()) != 0) return fail(Failure::from_errno(errno));
    return {};
}

bool is_staging_name(std::string_view name) {
    for (std::string_view prefix : {kBackupStagingPrefix, kRestoreStagingPrefix}) {
        // The bare prefix is not enough: "norvane-backup-" is refused, "norvane-backup-a" passes.
        if (name.size() > prefix.size() && name.starts_with(prefix)) return true;
    }
    return false;
}

// Whether the folder `name` in `temp` is a staging folder of ours whose
// writer has ended.
bool abandoned(const files::HeldFolder& temp, const std::string& name, const files::HeldFolder& folder) {
    auto st = temp.status(name);
    // Another user can create the same name in a shared temporary folder, so the owner counts too.
    // Here and below, a failed lookup means "not abandoned" and the folder stays.
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) return false;
    auto writer_st = folder.status(kStagingWriterFile);
    if (!writer_st || !S_ISREG(writer_st->st_mode) || writer_st->st_uid != ::geteuid()) return false;
    auto text = folder.read_file(kStagingWriterFile, kMaxWriterBytes);
    if (!text) return false;
    auto writer = read_writer(*text);
    // The process id alone does not decide: the tests expect a stamp with a living id but a
    // start_ticks one higher to count as ended, as ids are used again.
    return writer && platform::process_stamp_ended(*writer);
}

// Empties the folder (it holds files only) and removes it.
Status remove_staging(const files::HeldFolder& temp, const std::string& name,
                      const files::HeldFolder& folder) {
    auto names = folder.names();
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& entry : *names) {
        auto st = folder.status(entry);
        // A subfolder stops the removal instead of being descended into; entries handled before it
        // are already gone by then.
        if (st && S_ISDIR(st->st_mode))
            return fail(fmt::format("it holds the folder {}", files::quote_path(entry)));
        if (auto gone = folder.remove(entry); !gone) return gone;
    }
    return temp.remove(name, true);
}

}  // namespace

Result<fs::path> make_staging_folder(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail(Failure::from_error_code(ec));
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // real path, such as /tmp/norvane-backup-a1B2c3.
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Failure::from_errno(errno));
    fs::path folder(pattern);
    // A folder without its writer file would never be swept, so it is removed here at once. The
    // result of that removal is ignored, and the caller gets the first error.
    if (auto named = write_writer_file(folder); !named) {
        fs::remove_all(folder, ec);
        return std::unexpected(
            std::move(named.error()).context("failed to name the writer of a staging folder"));
    }
    return folder;
}

void remove_abandoned_staging_folders_blocking(const fs::path& temp_dir) {
    // The system's temporary folder is taken as the system names it; only
    // what is removed inside it is never reached through a link.
    auto temp = files::HeldFolder::open(temp_dir, true);
    if (!temp) return;
    auto names = temp->names();
    if (!names) return;
    std::vector<std::string> removed;
    for (const std::string& name : *names) {
        if (!is_staging_name(name)) continue;
        // The writer check and the emptying both work on this one opened folder, not on a path
        // looked up again.
        auto folder = temp->open_child(name);
        if (!folder || !abandoned(*temp, name, *folder)) continue;
        // One folder that can't be removed is logged and skipped, so it doesn't keep the others
        // from being cleared.
        if (auto gone = remove_staging(*temp, name, *folder); !gone) {
            NV_LOG_WARN(Backup, "failed to remove the staging folder {} of a backup that was cut off: {}",
                        files::quote_path(temp_dir / name), gone.error().render());
            continue;
        }
        removed.push_back(files::quote_path(temp_dir / name));
    }
    if (!removed.empty()) {
        NV_LOG_WARN(Backup,
                    "removed the staging folders of backups or restores cut off in an earlier run: {}",
                    fmt::join(removed, ", "));
    }
}

void remove_abandoned_backup_files_blocking(const fs::path& home, const fs::path& temp_dir) {
    // A home or backup folder that can't be opened skips only this half; the staging sweep below
    // runs all the same.
    if (auto held_home = files::HeldFolder::open(home)) {
        if (auto folder = held_home->open_child(kBackupFolderName)) {
            std::vector<std::string> removed;
            for (const std::string& name : files::dead_writers_files(*folder)) {
                if (auto gone = folder->remove(name); !gone) {
                    NV_LOG_WARN(Backup, "failed to remove the unfinished copy of a backup {}: {}",
                                files::quote_path(home / kBackupFolderName / name), gone.error().render());
                    continue;
                }
                removed.push_back(files::quote_path(home / kBackupFolderName / name));
            }
            if (!removed.empty()) {
                NV_LOG_WARN(Backup, "removed the unfinished copies of backups cut off in an earlier run: {}",
                            fmt::join(removed, ", "));
            }
        }
    }
    remove_abandoned_staging_folders_blocking(temp_dir);
}

void remove_abandoned_backup_files(const fs::path& home) {
    std::error_code ec;
    fs::path temp_dir = fs::temp_directory_path(ec);
    // Without a usable temporary folder the clean-up of the home still has to run, so it goes on
    // with an empty path.
    if (ec) temp_dir.clear();
    remove_abandoned_backup_files_blocking(home, temp_dir);
}

}  // namespace norvane::backup
