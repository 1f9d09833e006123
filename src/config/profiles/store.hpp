#pragma once
// The profiles document store: "profiles.yaml" loaded with its repairs and
// written with its header line, new items added with the text of their files,
// an item's file and the current profile's mapping read, items found by uid,
// and profile options merged.
//
// Writing "profiles.yaml" belongs to the holder of the profiles lock, and the
// document written is the committed one (or, while loading, the document
// about to be committed): the file never runs ahead of memory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/draft/async_mutex.hpp"
#include "libs/draft/draft.hpp"
#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"

namespace norvane::config {

using ProfilesDraft = draft::Draft<IProfiles>;

// The type name of the profiles document in commit-group failures.
inline constexpr std::string_view kProfilesTypeName = "app_lib::config::profiles::IProfiles";

// The process-wide profiles lock: orders profile switches, deletions, backup
// restores, the update-interval migration and every write of "profiles.yaml".
// It is taken before the edit lock of the profiles document.
draft::AsyncMutex& profiles_lock();
runtime::Task<draft::AsyncMutex::Guard> lock_profiles_update();

// Loads "profiles.yaml" of the home folder. Never fails: a missing or
// unreadable file is logged and gives the empty document (no current, no
// items); an unreadable file is first kept as a side copy beside it, and so
// is one whose top level held keys the reader skipped (a hand-edited
// "Items:"), which a save would not write back. Items get
// a uid when they have none, remote items an explicit `allow_auto_update`, and
// addresses that are not http(s) links are removed (the cleaned document is
// then written back).
runtime::Task<IProfiles> load_profiles_config();
runtime::Task<IProfiles> load_profiles_config_from(std::filesystem::path path);

// Reads a profiles document as it stands, without the repairs of a load: a
// missing, unreadable or empty file, or one that is no profiles document, fails.
runtime::Task<Result<IProfiles>> read_profiles_file(std::filesystem::path path);

// Repairs a loaded document as load_profiles_config does; true when an
// address was removed.
bool repair_loaded_profiles(IProfiles& doc);

// Writes the document: the header line and an empty line when a header is
// given, then the YAML text; atomically.
runtime::Task<Status> save_profiles_yaml(std::filesystem::path path, const IProfiles& doc,
                                         std::optional<std::string> header);
// Writes "profiles.yaml" of the home folder with kProfilesHeader. The caller
// holds the profiles lock and passes the committed document.
runtime::Task<Status> persist_profiles(const IProfiles& doc);

// Adds an item to the document through an optimistic modification. The item
// needs a uid; when it carries file text it needs a file name, and the text is
// written to that file in the profiles folder first. A document without a
// current profile gets the new item as current when it is "remote" or
// "local". Does not write "profiles.yaml". The file is kept in the record of
// unfinished imports until a saved list names it, unless `record_file` is
// false: the program's own templates, written again at every start until a
// save lists them, and only where no file stands (a file of that name is the
// user's and is kept).
runtime::Task<Status> insert_profile_item(const ProfilesDraft& draft, PrfItem item, bool record_file = true);

// The path of an item's file in the profiles folder, after checking that the
// name is a single file name.
Result<std::filesystem::path> profile_file_path(std::string_view file);

// Writes an item's file text in the profiles folder (atomically, owner-only).
runtime::Task<Status> write_profile_item_file(std::string_view file, std::string text);

// The whole text of the item's file in the profiles folder.
runtime::Task<Result<std::string>> read_profile_item_file(const PrfItem& item);

// The YAML mapping of the current profile's file; empty without a current
// profile or an item list.
runtime::Task<Result<values::YamlMapping>> read_current_profile_mapping(const IProfiles& doc);

// The first item with this uid (exact comparison).
Result<PrfItem> find_profile_item(const IProfiles& doc, std::string_view uid);

// The base with every option that the patch sets replaced.
std::optional<PrfOption> merge_prf_option(const std::optional<PrfOption>& base,
                                          const std::optional<PrfOption>& patch);

// A new item uid: the prefix and 11 random characters of 0-9, a-z, A-Z.
Result<std::string> new_profile_uid(char prefix);

}  // namespace norvane::config
