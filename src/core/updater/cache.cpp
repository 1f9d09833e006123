/*
 * Keeps one downloaded package on disk between runs and hands it back only after checking it
 * against a current offer. Storing writes the package and then a small JSON record with its
 * version and time; reading starts from that record, so a package without one is treated as
 * absent. Loading compares the versions, verifies the signature from the offer over the stored
 * bytes and clears the whole folder when a check fails. The functions share no memory state, only
 * the folder, which also holds partial downloads.
 */
#include "src/core/updater/cache.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

#include "libs/logging/log.hpp"
#include "src/core/updater/json_record.hpp"
#include "src/core/updater/signature.hpp"
#include "src/core/updater/updater.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::updater {

namespace {

using json = nlohmann::json;

// The order is tied to parse_update_cache_meta, which stores index 0 as the version and the other
// index as the download time.
constexpr json_record::FieldSpec kMetaFields[] = {{"version"}, {"downloaded_at"}};

// Replaces any earlier content. The stream is closed before the last test because buffered bytes
// may reach the disk only then, and a full disk would otherwise go unnoticed.
Status write_whole(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail(Failure::from_errno(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail(Failure::from_errno(errno));
    return {};
}

Result<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(Failure::from_errno(errno));
    std::ostringstream text;
    // An empty file sets the fail bit on the string stream, not on the input, so it is returned as
    // empty text rather than as an error.
    text << in.rdbuf();
    if (in.bad()) return fail(Failure::from_errno(errno));
    return text.str();
}

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

Result<std::filesystem::path> update_cache_dir() {
    auto home = dirs::app_home_dir();
    if (!home) return fail(std::move(home.error()));
    return *home / kUpdateCacheDir;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    std::int64_t secs = nanos / 1000000000;
    std::int64_t frac = nanos % 1000000000;
    // Division truncates toward zero, so times before the epoch leave a negative remainder. For -1
    // ns, secs is 0 and frac is -1; borrowing a second gives secs -1 and frac 999999999.
    if (frac < 0) {
        frac += 1000000000;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) {
        // Picks the shortest width that loses nothing: 500000000 ns becomes ".500", 1500000 ns
        // becomes ".001500" and 1 ns becomes ".000000001". A whole second gets no fraction.
        if (frac % 1000000 == 0) {
            out += fmt::format(".{:03}", frac / 1000000);
        } else if (frac % 1000 == 0) {
            out += fmt::format(".{:06}", frac / 1000);
        } else {
            out += fmt::format(".{:09}", frac);
        }
    }
    return out + "+00:00";
}

std::string update_cache_meta_json(const UpdateCacheMeta& meta) {
    // Each value goes through the JSON library's dump, so quotes and backslashes in a version are
    // escaped although the object around them is built by hand.
    return "{\n  \"version\": " + json(meta.version).dump() +
           ",\n  \"downloaded_at\": " + json(meta.downloaded_at).dump() + "\n}";
}

Result<UpdateCacheMeta> parse_update_cache_meta(std::string_view text) {
    auto doc = json_record::Document::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    UpdateCacheMeta meta;
    auto ok = json_record::read_record(
        doc->value(), doc->root(), "UpdateCacheMeta", kMetaFields,
        [&](std::size_t i, const json& v, const json_record::Place& place) {
            return json_record::read_string(v, place, i == 0 ? meta.version : meta.downloaded_at);
        },
        json_record::LongArray::TrailingCharacters);
    if (!ok) return fail(std::move(ok.error()));
    return meta;
}

Status store_pending_update(std::string_view bytes, const std::string& version) {
    auto dir = update_cache_dir();
    if (!dir) return fail(std::move(dir.error()));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec)
        return fail(
            Failure::from_error_code(ec).context("failed to create update cache directory " + dir->string()));
    auto bin = *dir / "pending_update.bin";
    if (auto ok = write_whole(bin, bytes); !ok)
        return fail(std::move(ok.error()).context("failed to write update cache " + bin.string()));
    // Written after the package, so a first store that fails halfway leaves no record announcing
    // it. If an older record remains beside new bytes, load_pending_update still checks version
    // and signature before using them.
    auto meta_path = *dir / "pending_update.json";
    UpdateCacheMeta meta{version, rfc3339_utc(std::chrono::system_clock::now())};
    if (auto ok = write_whole(meta_path, update_cache_meta_json(meta)); !ok)
        return fail(std::move(ok.error()).context("failed to write update metadata " + meta_path.string()));
    NV_LOG_INFO(System, "Update cache written: version={}, size={} bytes", version, bytes.size());
    return {};
}

Result<UpdateCacheMeta> read_pending_update_meta() {
    auto dir = update_cache_dir();
    if (!dir) return fail(std::move(dir.error()));
    auto text = read_whole(*dir / "pending_update.json");
    if (!text) return fail(std::move(text.error()));
    return parse_update_cache_meta(*text);
}

void clear_update_cache() {
    auto dir = update_cache_dir();
    if (!dir) return;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is removed as
    // well; remove_all deletes a link itself and not its target. A missing folder returns without
    // a log line.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*dir, ec))) return;
    std::filesystem::remove_all(*dir, ec);
    if (ec) {
        NV_LOG_WARN(System, "Failed to delete update cache {}: {}", dir->string(), ec.message());
    } else {
        NV_LOG_INFO(System, "Update cache deleted");
    }
}

Result<std::filesystem::path> update_download_path(std::string_view sha256) {
    // Checked before the digest becomes part of a path: hexadecimal digits cannot form separators
    // or "..", and the fixed length guarantees the 16 characters taken below.
    if (!is_hex_digest(sha256)) return fail("the signed checksum is not 64 hexadecimal digits");
    auto dir = update_cache_dir();
    if (!dir) return fail(std::move(dir.error()));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fail(Failure::from_error_code(ec));
    return *dir / fmt::format("download-{}.part", sha256.substr(0, 16));
}

std::optional<std::string> Updater::load_pending_update(const UpdateOffer& offer) {
    auto meta = read_pending_update_meta();
    // No readable metadata means no cached package. This path does not clear the folder, unlike
    // the failed checks below.
    if (!meta) return std::nullopt;
    // The checks sit in a lambda so that each failure comes back as a reason to one place, which
    // logs it and clears the cache.
    auto check = [&]() -> Result<std::string> {
        // An exact text comparison: a package stored for 1.4.0 is discarded once the server offers
        // 1.4.1.
        if (meta->version != offer.version) return fail("server offers v" + offer.version);
        auto dir = update_cache_dir();
        if (!dir) return fail(std::move(dir.error()));
        auto bin = *dir / "pending_update.bin";
        auto bytes = read_whole(bin);
        if (!bytes)
            return fail(std::move(bytes.error()).context("failed to read update cache " + bin.string()));
        auto key = updater_public_key(settings_);
        if (!key) return fail(std::move(key.error()));
        // Uses the signature of the current offer over the bytes just read, so a package altered
        // or cut short on disk is rejected.
        auto comment = verify_minisign_signature(*key, offer.signature, *bytes);
        if (!comment) return fail(std::move(comment.error()));
        auto signed_version = signed_version_field(*comment);
        if (signed_version) {
            // The same version rule as the download's check, so a package
            // stored after that check is found again.
            if (strip_version_prefix(*signed_version) != strip_version_prefix(meta->version))
                return fail(fmt::format("signed for v{}, not v{}", *signed_version, meta->version));
        } else if (settings_.require_signed_version) {
            return fail("signature carries no version");
        }
        return bytes;
    }();
    if (!check) {
        NV_LOG_INFO(System, "Update cache v{} is unusable: {}, cleaning up", meta->version,
                    check.error().render());
        clear_update_cache();
        return std::nullopt;
    }
    return std::move(*check);
}

}  // namespace norvane::updater
