#pragma once
// The page's listing and deletion of the files in the WebDAV backup folder;
// a failure is logged as well as answered.

#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/backup/webdav.hpp"

namespace norvane::cmd {

// The folder's files in the server's order.
runtime::Task<Result<std::vector<backup::WebDavFile>>> list_webdav_backup();

// Deletes one file; a name that is not a plain backup file name, or that
// would change the address it names ("%", "?", "#"), is refused unsent.
runtime::Task<Status> delete_webdav_backup(std::string filename);

}  // namespace norvane::cmd
