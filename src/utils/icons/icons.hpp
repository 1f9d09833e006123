#pragma once
// Icon files in the home folder's "icons" folder: custom tray icons and the
// cache of icons the front-end shows. A name from the front-end names one
// file directly inside a folder, and only real image content is kept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::icons {

// home/"icons". Not created here.
Result<std::filesystem::path> icons_dir();

// The name without white space at both ends, when it is one plain file name:
// not empty, no '/' or '\', no "..", not "." and no drive letter in front.
// Fails with "invalid icon cache file name".
Result<std::string> validate_icon_cache_file_name(std::string_view name);

// The folder with the name appended, when the result lies directly inside
// the folder. Fails with "invalid icon cache file name".
Result<std::filesystem::path> icon_cache_file_path(const std::filesystem::path& folder,
                                                   std::string_view name);

// True for PNG, BMP and ICO images, told by their content (never by name);
// anything else, an HTML page or an SVG document included, is no icon.
bool is_valid_icon_content(std::string_view bytes);

// The first file in the icons folder (in listing order) whose name starts
// with `prefix` and whose extension is "png" or "ico" (any case). Links are
// never followed: only regular files count. Nothing when none matches; the
// system's error when the folder cannot be listed.
Result<std::optional<std::string>> find_icon_file(std::string_view prefix);

}  // namespace norvane::icons
