#pragma once
// Log file handling on the log folders: snapshots the user can open while the
// logger keeps writing, and the per-file step of the log expiry.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::dirs {

// Copies the log file to "temp"/"<stem>_<YYYY-mm-dd_HH-MM-SS>.log" beside it
// (local time; a copy in the same second replaces the earlier one) and
// returns the copy's path.
Result<std::filesystem::path> log_snapshot_path(const std::filesystem::path& log_file);

// One step of the log expiry, for one folder entry: a "*.log" file named
// "<year>-<month>-<day>-<anything>.log" whose date (local midnight) is more
// than `retention_days` whole days old is removed. Other names are left
// alone: those not ending in ".log" succeed, the rest fail with the reason
// (the caller drops it). Removal runs on the blocking pool.
runtime::Task<Status> delete_expired_log_file(std::filesystem::directory_entry entry,
                                              std::int64_t retention_days);

// The same step at a given moment, without leaving the calling thread.
Status expire_log_file_at(const std::filesystem::path& file, std::int64_t retention_days,
                          std::chrono::system_clock::time_point now);

}  // namespace norvane::dirs
