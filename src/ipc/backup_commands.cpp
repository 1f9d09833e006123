#include "src/ipc/backup_commands.hpp"

#include <expected>
#include <string>

#include "src/cmd/webdav_backup.hpp"
#include "src/core/backup/local.hpp"
#include "src/core/backup/restore.hpp"
#include "src/core/backup/upload.hpp"
#include "src/core/backup/webdav.hpp"

namespace norvane::backup {

// The JSON forms of the listings, found by the result writer.
void write_json(std::string& out, const LocalBackupFile& file) {
    out += "{\"filename\":";
    ipc::write_json(out, file.filename);
    out += ",\"path\":";
    ipc::write_json(out, file.path);
    out += ",\"last_modified\":";
    ipc::write_json(out, file.last_modified);
    out += ",\"content_length\":";
    ipc::write_json(out, file.content_length);
    out += '}';
}

void write_json(std::string& out, const WebDavFile& file) {
    out += "{\"href\":";
    ipc::write_json(out, file.href);
    out += ",\"last_modified\":";
    ipc::write_json(out, webdav_time_text(file));
    out += '}';
}

}  // namespace norvane::backup

namespace norvane::ipc {

template <>
inline constexpr std::string_view kResultName<backup::LocalBackupFile> = "LocalBackupFile";
template <>
inline constexpr std::string_view kResultName<backup::WebDavFile> = "WebDavFile";

namespace {

template <class T>
using Outcome = std::expected<T, CommandFailure>;

// The backup commands report the failure's own message; restores its whole chain.
template <class T>
Outcome<T> message_only(Result<T>&& r) {
    if (!r) return std::unexpected(command_failure_from_detail(r.error().message()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

Outcome<void> with_chain(Status&& r) {
    if (!r) return std::unexpected(command_failure_from_error(r.error()));
    return {};
}

}  // namespace

void add_backup_commands(std::vector<CommandEntry>& commands) {
    // Makes a backup archive of the configuration files in the local backup folder.
    commands.push_back(task_command<>(
        {.name = "create_local_backup",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<Outcome<void>> {
            co_return message_only(co_await backup::create_local_backup());
        }));

    // Lists the files of the local backup folder, newest name first.
    commands.push_back(task_command<>(
        {.name = "list_local_backup",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<Outcome<std::vector<backup::LocalBackupFile>>> {
            co_return message_only(co_await backup::list_local_backup());
        }));

    // Deletes one file of the local backup folder; a missing file is not a failure.
    commands.push_back(task_command<std::string>(
        {.name = "delete_local_backup",
         .failure = FailureForm::CommandFailure},
        {"filename"}, [](const shell::CommandRequest&, std::string filename) -> runtime::Task<Outcome<void>> {
            co_return message_only(co_await backup::delete_local_backup(std::move(filename)));
        }));

    // Copies a .zip file into the local backup folder and answers its name there.
    commands.push_back(task_command<std::string>(
        {.name = "import_local_backup",
         .failure = FailureForm::CommandFailure},
        {"source"},
        [](const shell::CommandRequest&, std::string source) -> runtime::Task<Outcome<std::string>> {
            co_return message_only(co_await backup::import_local_backup(std::move(source)));
        }));

    // Copies a file of the local backup folder to the given path, replacing what is there.
    commands.push_back(task_command<std::string, std::string>(
        {.name = "export_local_backup",
         .failure = FailureForm::CommandFailure},
        {"filename", "destination"},
        [](const shell::CommandRequest&, std::string filename,
           std::string destination) -> runtime::Task<Outcome<void>> {
            co_return message_only(
                co_await backup::export_local_backup(std::move(filename), std::move(destination)));
        }));

    // Makes a backup archive and uploads it to the WebDAV backup folder.
    commands.push_back(
        task_command<>({.name = "create_webdav_backup",
                        .failure = FailureForm::CommandFailure},
                       {}, [](const shell::CommandRequest&) -> runtime::Task<Outcome<void>> {
                           co_return message_only(co_await backup::create_backup_and_upload_webdav());
                       }));

    // Stores the WebDAV address, user name and password in the settings (encrypted on disk).
    commands.push_back(task_command<std::string, std::string, std::string>(
        {.name = "save_webdav_config",
         .failure = FailureForm::CommandFailure},
        {"url", "username", "password"},
        [](const shell::CommandRequest&, std::string url, std::string username,
           std::string password) -> runtime::Task<Outcome<void>> {
            co_return message_only(co_await backup::save_webdav_config(std::move(url), std::move(username),
                                                                       std::move(password)));
        }));

    // Lists the files of the WebDAV backup folder in the server's order.
    commands.push_back(task_command<>(
        {.name = "list_webdav_backup",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<Outcome<std::vector<backup::WebDavFile>>> {
            co_return message_only(co_await cmd::list_webdav_backup());
        }));

    // Deletes one file of the WebDAV backup folder.
    commands.push_back(task_command<std::string>(
        {.name = "delete_webdav_backup",
         .failure = FailureForm::CommandFailure},
        {"filename"}, [](const shell::CommandRequest&, std::string filename) -> runtime::Task<Outcome<void>> {
            co_return message_only(co_await cmd::delete_webdav_backup(std::move(filename)));
        }));

    // Restores the configuration files of a local backup and applies the restored settings.
    commands.push_back(task_command<std::string>(
        {.name = "restore_local_backup",
         .failure = FailureForm::CommandFailure,
         .sysproxy_codes = true},
        {"filename"}, [](const shell::CommandRequest&, std::string filename) -> runtime::Task<Outcome<void>> {
            co_return with_chain(co_await backup::restore_local_backup_archive(std::move(filename)));
        }));

    // Downloads a WebDAV backup, restores its configuration files and applies the restored
    // settings.
    commands.push_back(task_command<std::string>(
        {.name = "restore_webdav_backup",
         .failure = FailureForm::CommandFailure,
         .sysproxy_codes = true},
        {"filename"}, [](const shell::CommandRequest&, std::string filename) -> runtime::Task<Outcome<void>> {
            co_return with_chain(co_await backup::restore_webdav_backup_archive(std::move(filename)));
        }));
}

}  // namespace norvane::ipc
