#pragma once
// A backup is one zip archive of the configuration files: the profile files,
// "config.yaml", the settings without the WebDAV address and credentials,
// "dns_config.yaml" when there is one, and "profiles.yaml". It is written in
// a private temporary folder and then moved or uploaded by the caller.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::backup {

// The name of the backup folder, at home and on the WebDAV server.
inline constexpr std::string_view kBackupFolderName = "norvane-backup";

// A written archive. `folder` is its private staging folder (mode 0700; see
// staging.hpp) and holds `path` beside the file naming its writer; whoever
// holds the archive removes both with discard_backup_archive.
struct BackupArchive {
    std::string file_name;
    std::filesystem::path path;
    std::filesystem::path folder;
};

// "linux-backup-2025-01-31_13-05-09.zip" for the given moment in local time.
std::string backup_archive_file_name(std::chrono::system_clock::time_point now);

// The settings file's text as the archive holds it: the document with
// "webdav_username", "webdav_password" and "webdav_url" removed from the top
// mapping and every mapping's keys in ascending byte order; comments are not
// kept. Fails with the YAML reader's failure.
Result<std::string> backup_settings_entry(std::string_view settings_text);

// Writes the archive of the files in `home` (blocking).
Result<BackupArchive> write_backup_archive(const std::filesystem::path& home, std::string file_name);

// The archive of the home folder, named for now.
runtime::Task<Result<BackupArchive>> create_backup_archive();

// Moves a finished archive to `destination` (its folder is created when
// missing). A rename is tried first; across file systems the archive is
// copied beside the destination and renamed over it, then the source is
// removed: "Failed to copy backup file: ..." / "Failed to remove temp backup
// file: ...".
runtime::Task<Status> move_backup_file(std::filesystem::path source, std::filesystem::path destination);

// Removes the archive and its private folder; what is gone already is fine.
Status discard_backup_archive(const BackupArchive& archive);

// Modes of what a backup writes: archives are the user's alone.
inline constexpr unsigned kBackupFileMode = 0600;

}  // namespace norvane::backup
