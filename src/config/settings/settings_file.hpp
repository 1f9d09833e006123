#pragma once
// The settings file "pallow.yaml" in the home folder: reading it, saving it
// with its header line, and loading it at start.
//
// The file road always runs with the field cipher: the WebDAV values are
// encrypted on disk and plain in memory. Parsing and encryption run on the
// blocking pool, since they read the key file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/config/settings/field_cipher.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::config {

// The header line of every save of the settings; the first-run file gets
// kFirstRunHeader instead.
inline constexpr std::string_view kPallowConfigHeader = "# Norvane Config";
inline constexpr std::string_view kFirstRunHeader = "# Norvane";

// Reads a settings file. Fails with "file not found <path>" when it is
// missing, "failed to read YAML file <path>" when it cannot be read, and
// "failed to parse YAML file <path>" with the reader's failure as cause.
runtime::Task<Result<IPallow>> read_pallow_yaml(std::filesystem::path path, FieldCipher cipher);
runtime::Task<Result<IPallow>> read_pallow_yaml(std::filesystem::path path);

// Writes the document to `path` atomically: the header line and an empty line
// when given, then the YAML text. The file on disk is replaced whole or left
// as it was.
runtime::Task<Status> save_pallow_yaml(std::filesystem::path path, IPallow doc,
                                       std::optional<std::string> header, FieldCipher cipher);
runtime::Task<Status> save_pallow_yaml(std::filesystem::path path, IPallow doc,
                                       std::optional<std::string> header);

// Saves the document as "pallow.yaml" in the home folder with kPallowConfigHeader.
runtime::Task<Status> save_pallow_config(IPallow doc);

// The settings the configuration store starts with. A readable file gives its
// document ("/home" as start page becomes "/"). Otherwise the failure is
// logged and the first-run document is used; a file that exists but cannot be
// read is first kept as a side copy beside it (see keep_unreadable_copy), so
// that a later save never loses the user's settings.
runtime::Task<IPallow> load_pallow_config();
runtime::Task<IPallow> load_pallow_config_from(std::filesystem::path path, FieldCipher cipher);

// Keeps the current bytes of an unreadable document as
// "<name>.unreadable-<time stamp>" beside it, created new with mode 0600 (an
// existing side copy with the same bytes is reused). Nothing when the file
// does not exist. Blocking.
Result<std::optional<std::filesystem::path>> keep_unreadable_copy(const std::filesystem::path& path);

// Keeps `bytes`, what a load read from `path`, as
// "<name>.skipped-keys-<time stamp>" beside it, created new with mode 0600
// (an existing copy with the same bytes is reused): the document's top level
// held keys its reader skipped, which the next save would drop. When no copy
// can be made, no save of this run replaces the file. Blocking.
Result<std::filesystem::path> keep_skipped_keys_copy(const std::filesystem::path& path,
                                                     std::string_view bytes);

}  // namespace norvane::config
