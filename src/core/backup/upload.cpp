/*
 * Takes one backup from its creation to its place on the WebDAV server.
 * create_backup_and_upload_webdav makes the archive, passes its path and name to
 * upload_backup_archive, and returns that upload's outcome once the temporary file has been dealt
 * with. The upload gets its client and its limits from the shared WebDavBackupClient, which may
 * create the remote folder on the way.
 */
#include "src/core/backup/upload.hpp"

#include <fmt/format.h>

#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "src/core/backup/archive.hpp"
#include "src/core/backup/webdav.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::backup {

namespace {

constexpr int kUploadAttempts = 2;

// Whole seconds print as seconds, other values as milliseconds: 3000 ms gives "3s", 1500 ms gives
// "1500ms".
std::string duration_text(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

}  // namespace

runtime::Task<Status> upload_backup_archive(std::filesystem::path archive, std::string file_name) {
    auto& shared = WebDavBackupClient::global();
    auto client = co_await shared.client_for(DavOperation::Upload);
    if (!client) co_return std::unexpected(std::move(client.error()));
    std::string path = fmt::format("{}/{}", kBackupFolderName, codec::percent_encode(file_name, codec::kUrlUnreserved));
    auto read =
        co_await runtime::run_blocking([archive] { return files::read_file_bytes_blocking(archive); });
    if (!read) co_return std::unexpected(std::move(read.error()));
    // The bytes are read once and shared, so the second attempt sends the same buffer without
    // reading the disk again.
    auto bytes = std::make_shared<const std::string>(std::move(*read));

    const auto limits = shared.limits();
    for (int attempt = 1;; ++attempt) {
        auto outcome = co_await runtime::with_timeout(
            client->request_ok("PUT", path, {"Content-Type: application/octet-stream"}, bytes),
            limits.upload);
        Status result = outcome ? std::move(*outcome) : Status(fail(std::string(kDeadlineElapsed)));
        if (result) co_return result;
        // No kind of failure is singled out: a refusal by the server is retried just as a timeout
        // is, and attempt 2 returns its own error.
        if (attempt >= kUploadAttempts) co_return result;
        NV_LOG_WARN(Backup, "Upload failed: {}, retrying in {}", result.error().render(),
                    duration_text(limits.retry_delay));
        co_await runtime::sleep_for(limits.retry_delay);
    }
}

runtime::Task<Status> create_backup_and_upload_webdav() {
    auto archive = co_await create_backup_archive();
    if (!archive) {
        NV_LOG_ERROR(Backup, "Failed to create backup: {}", archive.error().render());
        co_return std::unexpected(std::move(archive.error()));
    }
    auto uploaded = co_await upload_backup_archive(archive->path, archive->file_name);
    if (!uploaded) {
        NV_LOG_ERROR(Backup, "Failed to upload to WebDAV: {}", uploaded.error().render());
        // Drops the cached settings and clients, so the next command reads the configuration
        // again.
        reset_webdav_client();
    }
    // The archive holds the settings: it never outlives the command, even
    // after a failed upload.
    if (auto removed = discard_backup_archive(*archive); !removed) {
        NV_LOG_WARN(Backup, "Failed to remove temp file: {}", removed.error().render());
    }
    co_return uploaded;
}

}  // namespace norvane::backup
