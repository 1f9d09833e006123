#pragma once
// Saving the text of a profile's file (or of a chain item's file) from the
// page's editor: the file is written, validated, and, when the running
// configuration is built from it, applied; on any failure the previous text
// is put back, so a rejected file never stays on disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/enhance/validation.hpp"

namespace norvane::cmd {

// A profile file name must be one plain name inside the profiles folder:
// not empty, no "/" or "\", not "." or "..", no drive prefix.
Status ensure_single_file_name(std::string_view name);

// Whether the runtime configuration is built from the item: the current
// profile itself or one of its five chain items.
bool is_current_profile_file(const config::IProfiles& profiles, std::string_view uid);

// Removes the first item with the uid (no uid: the first item without one)
// and returns its file name.
std::optional<std::string> take_profile_item_file(std::vector<config::PrfItem>& items,
                                                  std::optional<std::string_view> uid);

// The outcome of the file's check (or of applying it), or a failure whose
// text is the command's detail.
runtime::Task<Result<enhance::ValidationOutcome>> save_profile_file(std::string uid,
                                                                    std::optional<std::string> file_data);

}  // namespace norvane::cmd
