#pragma once
// The private folders where an archive is written before it moves to the
// backup folder or the server, and where a downloaded archive waits for its
// restore. Each is made under the system's temporary folder with a file that
// names its writer (process id, start moment and boot), so that a start after
// a kill removes the folders of a writer that is gone, and no other folder.

#include <filesystem>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::backup {

inline constexpr std::string_view kBackupStagingPrefix = "norvane-backup-";
inline constexpr std::string_view kRestoreStagingPrefix = "norvane-restore-";
// The file in a staging folder that names its writer.
inline constexpr std::string_view kStagingWriterFile = ".writer";

// Makes "<prefix>XXXXXX" (mode 0700) in the system's temporary folder and
// names this process in it before anything else is written there.
Result<std::filesystem::path> make_staging_folder(std::string_view prefix);

// Removes, in `temp_dir`, the folders that are this program's staging
// folders (named with a prefix above, this user's own, not a link, holding a
// writer file that names a process) whose writer has ended; the rest stays.
// One warning names what was removed. Blocking.
void remove_abandoned_staging_folders_blocking(const std::filesystem::path& temp_dir);

// What a backup cut off by a kill left: the temporary files of dead writers
// in `home`'s backup folder (a copy of an archive that never became whole),
// never through a link in place of that folder, and the abandoned staging
// folders in `temp_dir`. Blocking.
void remove_abandoned_backup_files_blocking(const std::filesystem::path& home,
                                            const std::filesystem::path& temp_dir);

// The same for this run's home and the system's temporary folder; run at
// start by the one running instance.
void remove_abandoned_backup_files(const std::filesystem::path& home);

}  // namespace norvane::backup
