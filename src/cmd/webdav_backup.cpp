/*
 * Passes the page's requests on to the shared WebDAV client, logs what fails there and hands the
 * client's answer back unchanged. Deletion checks the name first, so a refused name never reaches
 * the client.
 */
#include "src/cmd/webdav_backup.hpp"

#include <string_view>

#include "libs/logging/log.hpp"
#include "src/core/backup/local.hpp"

namespace norvane::cmd {

namespace {

Status check_webdav_file_name(std::string_view name) {
    if (auto ok = backup::check_backup_file_name(name); !ok) return ok;
    // In a URL "%" starts an escape, and "?" or "#" ends the path: "a?b" would name "a".
    if (name.find_first_of("%?#") != std::string_view::npos)
        return fail(std::string(backup::kInvalidBackupFileName));
    return {};
}

}  // namespace

runtime::Task<Result<std::vector<backup::WebDavFile>>> list_webdav_backup() {
    auto files = co_await backup::WebDavBackupClient::global().list_backup_files();
    if (!files) NV_LOG_ERROR(Backup, "Failed to list WebDAV backup files: {}", files.error().render());
    co_return files;
}

runtime::Task<Status> delete_webdav_backup(std::string filename) {
    if (auto ok = check_webdav_file_name(filename); !ok) co_return ok;
    auto deleted = co_await backup::WebDavBackupClient::global().delete_backup_file(filename);
    if (!deleted)
        NV_LOG_ERROR(Backup, "Failed to delete WebDAV backup file {}: {}", filename, deleted.error().render());
    co_return deleted;
}

}  // namespace norvane::cmd
