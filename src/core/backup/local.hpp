#pragma once
// The local backup folder ("norvane-backup" in the home folder): making a
// backup into it, listing, deleting, importing and exporting archives.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::backup {

inline constexpr std::string_view kInvalidBackupFileName = "Invalid backup file name";

// One file of the local backup folder as the web view lists it.
struct LocalBackupFile {
    std::string filename;
    std::string path;           // invalid UTF-8 replaced by U+FFFD
    std::string last_modified;  // RFC 3339 in UTC ("+00:00"), empty when unknown
    std::uint64_t content_length = 0;

    friend bool operator==(const LocalBackupFile&, const LocalBackupFile&) = default;
};

// A name given by the web view must be one plain path component: not empty,
// "." or "..", and without "/", "\" or ":".
Status check_backup_file_name(std::string_view name);

// "2025-01-31T05:05:09.123456700+00:00": the fraction only when it is not
// zero, in 3, 6 or 9 digits.
std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);

runtime::Task<Status> create_local_backup();
runtime::Task<Result<std::vector<LocalBackupFile>>> list_local_backup();
runtime::Task<Status> delete_local_backup(std::string filename);
// Copies a .zip file into the folder; returns its name there.
runtime::Task<Result<std::string>> import_local_backup(std::string source);
runtime::Task<Status> export_local_backup(std::string filename, std::string destination);

}  // namespace norvane::backup
