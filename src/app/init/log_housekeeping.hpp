#pragma once
// Removal of old log files, once per start in the background: the ".log"
// snapshots of the three "temp" folders of the log tree always, and dated log
// files of the application and service log folders older than the retention
// the settings choose (`auto_log_clean`).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::init {

// Retention in days for `auto_log_clean`: 1 → 1, 2 → 7, 3 → 30, 4 → 90;
// anything else (or unset) keeps dated files.
std::optional<std::int64_t> log_retention_days(std::optional<std::int32_t> auto_log_clean);

// The task body: runs delete_log_files and only logs what happened.
runtime::Task<void> delete_expired_logs();

// The pass over the home folder's log tree, with the retention from the
// committed settings.
runtime::Task<Status> delete_log_files();

// The same pass over given folders with a given retention (nothing: no
// age-based cleaning); the settings are asked only when a folder exists.
using RetentionSource = std::function<runtime::Task<std::optional<std::int64_t>>()>;
runtime::Task<Status> delete_log_files_in(std::filesystem::path app_log_dir,
                                          std::filesystem::path service_log_dir, RetentionSource retention);

// Removes the ".log" files of "temp", "service/temp" and "sidecar/temp" of
// the application log folder.
runtime::Task<Status> delete_log_snapshots(std::filesystem::path app_log_dir);

}  // namespace norvane::init
