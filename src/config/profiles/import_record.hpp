#pragma once
// The record of the files an import is writing into the profiles folder.
// Their names are recorded before the files are written and taken out once
// "profiles.yaml" lists them (or the import removed them again), so that the
// next start can tell the files of an import cut off by a kill from
// everything else in the folder: it removes only recorded files that the
// profiles list does not name.
//
// The record is a small owner-only YAML file in the home folder, written
// atomically; one process-wide lock orders its changes.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::config {

// The record's name in the home folder.
inline constexpr std::string_view kImportRecordName = "profile-imports.pending";

// The names in `home`'s record; empty when there is no record. Fails when the
// record cannot be read or is not one this program wrote. Blocking.
Result<std::vector<std::string>> read_import_record_blocking(const std::filesystem::path& home);

// Adds the names (single file names) to `home`'s record; a record that
// cannot be read is replaced by a new one (with a warning). Blocking.
Status record_import_files_blocking(const std::filesystem::path& home, const std::vector<std::string>& names);

// Takes out of `home`'s record every name for which `done` is true; the
// record goes when no name is left. Without a record nothing is done.
// Blocking.
Status release_import_files_blocking(const std::filesystem::path& home,
                                     const std::function<bool(const std::string&)>& done);

// The same for the home folder of this run.
runtime::Task<Status> record_import_files(std::vector<std::string> names);
// Failures are logged: a name left in the record only costs the next start a look.
runtime::Task<void> release_import_files(std::vector<std::string> names);
// Takes out every name that an item of the saved document names as its file.
runtime::Task<void> release_listed_import_files(const IProfiles& saved);

// Whether an item of the document names this file.
bool profiles_list_file(const IProfiles& doc, std::string_view file_name);

}  // namespace norvane::config
