#pragma once
// Making a backup and storing it in the WebDAV backup folder.

#include <filesystem>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::backup {

// PUTs the archive to "norvane-backup/<file name>", retrying once after the
// retry delay; each attempt is limited to the upload limit.
runtime::Task<Status> upload_backup_archive(std::filesystem::path archive, std::string file_name);

// Makes an archive and uploads it; the temporary archive is removed after a
// good upload. A failed upload resets the WebDAV client.
runtime::Task<Status> create_backup_and_upload_webdav();

}  // namespace norvane::backup
