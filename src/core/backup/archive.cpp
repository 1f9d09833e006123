/*
 * Builds a backup archive in a private staging folder, then moves it into place or throws it away.
 * The entries are first only registered with libzip; zip_close reads the profile and configuration
 * files and writes the archive, so sources and buffers must stay valid until then. The settings
 * file is the exception: it is parsed, stripped of its WebDAV keys, sorted and added from memory.
 * Once the staging folder exists, each failure while writing removes it again. On success the
 * caller owns the folder and must discard it, even after moving the archive out.
 */
#include "src/core/backup/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/yaml.hpp"
#include "src/core/backup/staging.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::backup {

namespace fs = std::filesystem;

namespace {

// The short name of the system the program runs on, first in archive names.
constexpr std::string_view kSystemName = "linux";

// File type and permissions in one octal value, as in st_mode; finish_entry puts it in the upper
// half of the external attributes.
constexpr std::uint32_t kDirectoryMode = 040755;
constexpr std::uint32_t kFileMode = 0100644;

Failure errno_failure(int err) {
    return Failure::from_errno(err);
}

// Keys of every mapping in ascending byte order, at every depth.
values::YamlValue sorted_tree(const values::YamlValue& value) {
    // Items of a sequence keep their order, since it carries meaning; only mappings inside them
    // are sorted.
    if (const auto* seq = value.get_sequence()) {
        values::YamlSequence out;
        out.reserve(seq->size());
        for (const auto& item : *seq) out.push_back(sorted_tree(item));
        return values::YamlValue(std::move(out));
    }
    if (const auto* tagged = value.get_tagged()) {
        return values::YamlValue::tagged(tagged->tag, sorted_tree(tagged->value));
    }
    const auto* map = value.get_mapping();
    if (!map) return value;
    // Pointers into the source mapping are sorted, so no entry is copied until the result is
    // built; `value` must not change meanwhile.
    std::vector<const values::YamlEntry*> entries;
    for (const auto& e : *map) entries.push_back(&e);
    // Text keys by their bytes; keys of other kinds (not JSON-like) keep their
    // order after them.
    std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        const std::string* ka = a->key.get_string();
        const std::string* kb = b->key.get_string();
        // Bytes are compared, not letters, so "Z" comes before "a".
        if (ka && kb) return *ka < *kb;
        return ka != nullptr && kb == nullptr;
    });
    values::YamlMapping out;
    out.reserve(entries.size());
    for (const auto* e : entries) out.insert(e->key, sorted_tree(e->value));
    return values::YamlValue(std::move(out));
}

// The time libzip turns into DOS fields through the local time zone, chosen
// so the fields show UTC.
std::time_t dos_time_for_utc(std::time_t now) {
    // DOS dates cannot express anything earlier than 1980.
    constexpr std::time_t k1980 = 315532800;  // 1980-01-01 00:00:00 UTC
    if (now < k1980) now = k1980;
    std::tm local{};
    if (!::localtime_r(&now, &local)) return now;
    // With a zone two hours ahead, 12:00 UTC becomes 10:00 UTC, which libzip converts to the local
    // fields 12:00.
    return now - local.tm_gmtoff;
}

// Drops an archive that was not closed, without writing its pending changes. After a successful
// zip_close the handle is already freed and must be released from the unique_ptr first.
struct ZipCloser {
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};

// The text belongs to the archive handle, so this must run before the handle is closed or
// discarded.
Failure zip_failure(zip_t* z) {
    return Failure(zip_strerror(z));
}

// Adds entries to an archive it does not own. Both kinds of file entry go through add_source, and
// every entry ends in finish_entry, which gives it the same storage method, time and style of
// mode.
class ArchiveWriter {
public:
    ArchiveWriter(zip_t* zip, std::time_t dos_time) : zip_(zip), dos_time_(dos_time) {}

    Status add_directory(const std::string& name) {
        zip_int64_t index = zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_UTF_8);
        if (index < 0) return fail(zip_failure(zip_));
        return finish_entry(static_cast<zip_uint64_t>(index), kDirectoryMode);
    }

    // The file's bytes are read when the archive is closed, one file at a
    // time, so a large profile folder is never held in memory whole. A file
    // that cannot be opened now fails here with the system's text.
    Status add_file(const std::string& name, const fs::path& source) {
        if (::access(source.c_str(), R_OK) != 0) return fail(errno_failure(errno));
        // Start 0 and length -1 take the whole file.
        zip_source_t* src = zip_source_file(zip_, source.c_str(), 0, -1);
        if (!src) return fail(zip_failure(zip_));
        return add_source(name, src);
    }

    // `bytes` must live until the archive is closed.
    Status add_text(const std::string& name, const std::string& bytes) {
        // The last argument 0 leaves the buffer with the caller; libzip neither copies nor frees
        // it.
        zip_source_t* src = zip_source_buffer(zip_, bytes.data(), bytes.size(), 0);
        if (!src) return fail(zip_failure(zip_));
        return add_source(name, src);
    }

private:
    Status add_source(const std::string& name, zip_source_t* src) {
        zip_int64_t index = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        // libzip takes over the source only when the entry was added; after a failure it must be
        // freed here.
        if (index < 0) {
            zip_source_free(src);
            return fail(zip_failure(zip_));
        }
        return finish_entry(static_cast<zip_uint64_t>(index), kFileMode);
    }

    // Stores the entry uncompressed and sets its Unix mode and time. The mode goes 16 bits up:
    // 0100644 is 0x81A4 and becomes 0x81A40000.
    Status finish_entry(zip_uint64_t index, std::uint32_t mode) {
        if (zip_set_file_compression(zip_, index, ZIP_CM_STORE, 0) != 0 ||
            zip_file_set_external_attributes(zip_, index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
            zip_file_set_mtime(zip_, index, dos_time_, 0) != 0) {
            return fail(zip_failure(zip_));
        }
        return {};
    }

    zip_t* zip_;
    // One moment for all entries, already shifted by dos_time_for_utc.
    std::time_t dos_time_;
};

// Registers all entries in a fixed order, with only the profile files in directory order. The
// settings text is placed in `kept`, which must outlive zip_close.
Status write_entries(ArchiveWriter& writer, const fs::path& home, std::vector<std::string>& kept) {
    if (auto ok = writer.add_directory("profiles/"); !ok) return ok;

    // Top-level regular files of the profiles folder (links followed); a
    // missing or unreadable folder means no profile files.
    std::error_code ec;
    fs::directory_iterator it(home / "profiles", ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return fail(Failure::from_error_code(ec));
            std::error_code stat_ec;
            // Subfolders, and links whose target is gone, are passed over rather than failing the
            // backup.
            if (!fs::is_regular_file(it->path(), stat_ec) || stat_ec) continue;
            std::string name = it->path().filename().string();
            // Entry names are flagged as UTF-8; a name that the lossy conversion changes is not
            // valid UTF-8 and ends the backup.
            if (codec::utf8_lossy(name) != name) return fail("Invalid file name encoding");
            if (auto ok = writer.add_file("profiles/" + name, it->path()); !ok) return ok;
        }
        // A failed increment also moves the iterator to the end, so the loop stops and the error
        // shows up only here. Without this check a partly read folder would pass as complete.
        if (ec) return fail(Failure::from_error_code(ec));
    }

    if (auto ok = writer.add_file("config.yaml", home / "config.yaml"); !ok) return ok;

    auto settings = files::read_file_bytes_blocking(home / "pallow.yaml");
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto entry = backup_settings_entry(*settings);
    if (!entry) return std::unexpected(std::move(entry.error()));
    kept.push_back(std::move(*entry));
    if (auto ok = writer.add_text("pallow.yaml", kept.back()); !ok) return ok;

    fs::path dns = home / "dns_config.yaml";
    // The only optional file outside the profiles folder; the others fail the backup when missing.
    if (fs::exists(dns, ec)) {
        if (auto ok = writer.add_file("dns_config.yaml", dns); !ok) return ok;
    }
    return writer.add_file("profiles.yaml", home / "profiles.yaml");
}

}  // namespace

std::string backup_archive_file_name(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    // The stamp has one-second resolution, so two archives can share a name; their separate
    // staging folders keep them apart.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    return fmt::format("{}-backup-{}.zip", kSystemName, stamp);
}

Result<std::string> backup_settings_entry(std::string_view settings_text) {
    auto tree = values::parse_yaml_value(settings_text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // An empty settings file has no top mapping and passes through as null. Keys of the same names
    // deeper in the document are kept.
    if (auto* map = tree->get_mapping()) {
        for (std::string_view key : {"webdav_username", "webdav_password", "webdav_url"}) map->remove(key);
    }
    values::YamlValue sorted = sorted_tree(*tree);
    auto text = values::write_yaml_value(sorted);
    if (!text) return std::unexpected(std::move(text.error()));
    // The writer ends the document with a line feed; a lone scalar reads
    // better without it ("null").
    if (!sorted.is_mapping() && !sorted.is_sequence() && text->ends_with('\n')) text->pop_back();
    return std::move(*text);
}

Result<BackupArchive> write_backup_archive(const fs::path& home, std::string file_name) {
    auto folder = make_staging_folder(kBackupStagingPrefix);
    if (!folder) return std::unexpected(std::move(folder.error()));
    BackupArchive archive{std::move(file_name), {}, *folder};
    archive.path = archive.folder / archive.file_name;
    // From here on every failure must leave through give_up, or the staging folder would remain on
    // disk.
    auto give_up = [&](Failure f) -> Result<BackupArchive> {
        (void)discard_backup_archive(archive);
        return fail(std::move(f));
    };

    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!zip) {
        // Without a handle there is only an error code; the text made from it belongs to `ze` and
        // is taken before zip_error_fini frees it.
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        Failure f(zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return give_up(std::move(f));
    }
    ArchiveWriter writer(zip.get(), dos_time_for_utc(std::time(nullptr)));
    std::vector<std::string> kept;
    // Room for the single text keeps it from moving: libzip holds a pointer to its bytes, and a
    // short string stored inline would change address on reallocation.
    kept.reserve(1);
    if (auto ok = write_entries(writer, home, kept); !ok) return give_up(std::move(ok.error()));
    // The listed files are read and the archive written here, so a read error or full disk can
    // still surface. After a failure the handle stays valid for its error text and is then
    // discarded.
    if (zip_close(zip.get()) != 0) return give_up(zip_failure(zip.get()));
    // zip_close has freed the handle, so the deleter must not run on it.
    zip.release();
    // Sets the mode whatever the umask gave; until then the 0700 folder keeps other users out.
    if (::chmod(archive.path.c_str(), kBackupFileMode) != 0) return give_up(errno_failure(errno));
    return archive;
}

runtime::Task<Result<BackupArchive>> create_backup_archive() {
    std::string name = backup_archive_file_name(std::chrono::system_clock::now());
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    // The closure owns copies of the path and name, so the blocking work refers to nothing in the
    // coroutine.
    co_return co_await runtime::run_blocking_result([home = *home, name = std::move(name)]() mutable {
        return write_backup_archive(home, std::move(name));
    });
}

runtime::Task<Status> move_backup_file(fs::path source, fs::path destination) {
    co_return co_await runtime::run_blocking_result(
        [source = std::move(source), destination = std::move(destination)]() -> Status {
            std::error_code ec;
            // A bare file name has no folder to create.
            if (destination.has_parent_path()) {
                fs::create_directories(destination.parent_path(), ec);
                if (ec) return fail(Failure::from_error_code(ec));
            }
            if (::rename(source.c_str(), destination.c_str()) == 0) return {};
            // Saved at once, because later calls may overwrite errno. Any rename error leads to
            // the copy, not only one across file systems.
            int rename_error = errno;
            NV_LOG_WARN(Backup, "Failed to rename backup file directly, fallback to copy/remove: {}",
                        errno_failure(rename_error).message());
            if (auto copied = files::copy_file_atomic_blocking(source, destination, kBackupFileMode); !copied)
                return fail("Failed to copy backup file: " + copied.error().render());
            // If this fails, the destination already holds the complete copy although the move is
            // reported as failed.
            if (::unlink(source.c_str()) != 0)
                return fail("Failed to remove temp backup file: " + errno_failure(errno).message());
            return {};
        });
}

Status discard_backup_archive(const BackupArchive& archive) {
    // ENOENT is the normal case after move_backup_file has taken the archive away.
    if (!archive.path.empty() && ::unlink(archive.path.c_str()) != 0 && errno != ENOENT)
        return fail(errno_failure(errno));
    // libzip may leave its own temporary file behind after a failed close.
    std::error_code ec;
    if (!archive.folder.empty()) fs::remove_all(archive.folder, ec);
    if (ec) return fail(Failure::from_error_code(ec));
    return {};
}

}  // namespace norvane::backup
