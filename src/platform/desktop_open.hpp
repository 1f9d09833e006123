#pragma once
// Opening files and folders the way the desktop does: a folder in the file
// manager, a file with the program the user chose for its type.

#include <filesystem>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

// Hands the path to the desktop's opener and returns once it is started.
// The path is made absolute first, so it can never read as an option.
Status open_with_desktop(const std::filesystem::path& path);

// Hands an http or https link to the desktop's opener (the user's browser);
// any other link is refused, so no link can name a local program or file.
Status open_link_with_desktop(std::string_view url);

// Hands a "mailto:" link to the desktop's opener (the user's mail program);
// any other link, or one with control characters, is refused.
Status open_mail_link_with_desktop(std::string_view url);

}  // namespace norvane::platform
