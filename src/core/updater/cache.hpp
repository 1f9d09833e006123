#pragma once
// The update cache folder "update_cache" of the home folder: at most one
// verified package ("pending_update.bin") with its metadata
// ("pending_update.json"), and the partial downloads ("download-*.part").

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::updater {

inline constexpr std::string_view kUpdateCacheDir = "update_cache";

struct UpdateCacheMeta {
    std::string version;
    std::string downloaded_at;
};

Result<std::filesystem::path> update_cache_dir();
// RFC 3339 with "+00:00" and the shortest exact fraction of 3, 6 or 9 digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);
std::string update_cache_meta_json(const UpdateCacheMeta& meta);
Result<UpdateCacheMeta> parse_update_cache_meta(std::string_view text);

Status store_pending_update(std::string_view bytes, const std::string& version);
Result<UpdateCacheMeta> read_pending_update_meta();
// Removes the folder with everything in it; failures are only logged.
void clear_update_cache();
// "download-{first 16 digits}.part" in the cache folder, which is created.
// The digest must be 64 hexadecimal digits: it becomes part of a file name.
Result<std::filesystem::path> update_download_path(std::string_view sha256);

}  // namespace norvane::updater
