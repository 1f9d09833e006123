#include "src/core/updater/cache.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "libs/logging/log.hpp"
#include "src/core/updater/signature.hpp"
#include "src/core/updater/updater.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::updater {

namespace {

using json = nlohmann::json;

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
    return "{\n  \"version\": " + json(meta.version).dump() +
           ",\n  \"downloaded_at\": " + json(meta.downloaded_at).dump() + "\n}";
}

Result<UpdateCacheMeta> parse_update_cache_meta(std::string_view text) {
    // A key given twice at the top is refused, as the other strict readers do.
    int depth = 0;
    std::set<std::string> seen;
    std::set<std::string> repeated;
    json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) -> bool {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                ++depth;
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                --depth;
                break;
            case json::parse_event_t::key:
                if (depth == 1 && !seen.insert(parsed.get<std::string>()).second)
                    repeated.insert(parsed.get<std::string>());
                break;
            default:
                break;
        }
        return true;
    };
    json doc = json::parse(text.begin(), text.end(), track, false);
    if (doc.is_discarded()) return fail("invalid JSON in the update metadata");
    UpdateCacheMeta meta;
    for (const char* name : {"version", "downloaded_at"})
        if (repeated.contains(name)) return fail(fmt::format("duplicate field `{}`", name));
    auto take = [](const json& v, std::string& out, std::string_view name) -> Status {
        if (!v.is_string()) return fail(fmt::format("invalid type for `{}`, expected a string", name));
        out = v.get<std::string>();
        return {};
    };
    if (doc.is_object()) {
        for (auto [name, slot] :
             {std::pair<const char*, std::string*>{"version", &meta.version},
              std::pair<const char*, std::string*>{"downloaded_at", &meta.downloaded_at}}) {
            auto it = doc.find(name);
            if (it == doc.end()) return fail(fmt::format("missing field `{}`", name));
            if (auto ok = take(*it, *slot, name); !ok) return fail(std::move(ok.error()));
        }
        return meta;
    }
    if (doc.is_array() && doc.size() == 2) {
        if (auto ok = take(doc[0], meta.version, "version"); !ok) return fail(std::move(ok.error()));
        if (auto ok = take(doc[1], meta.downloaded_at, "downloaded_at"); !ok)
            return fail(std::move(ok.error()));
        return meta;
    }
    return fail("invalid type, expected struct UpdateCacheMeta");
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
    if (!std::filesystem::exists(std::filesystem::symlink_status(*dir, ec))) return;
    std::filesystem::remove_all(*dir, ec);
    if (ec) {
        NV_LOG_WARN(System, "Failed to delete update cache {}: {}", dir->string(), ec.message());
    } else {
        NV_LOG_INFO(System, "Update cache deleted");
    }
}

Result<std::filesystem::path> update_download_path(std::string_view sha256) {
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
    if (!meta) return std::nullopt;
    auto check = [&]() -> Result<std::string> {
        if (meta->version != offer.version) return fail("server offers v" + offer.version);
        auto dir = update_cache_dir();
        if (!dir) return fail(std::move(dir.error()));
        auto bin = *dir / "pending_update.bin";
        auto bytes = read_whole(bin);
        if (!bytes)
            return fail(std::move(bytes.error()).context("failed to read update cache " + bin.string()));
        auto key = updater_public_key(settings_);
        if (!key) return fail(std::move(key.error()));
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
