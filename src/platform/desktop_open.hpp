#pragma once
// Opening files and folders the way the desktop does: a folder in the file
// manager, a file with the program the user chose for its type.

#include <filesystem>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

// Hands the path to the desktop's opener and returns once it is started.
// The path is made absolute first, so it can never read as an option.
Status open_with_desktop(const std::filesystem::path& path);

}  // namespace norvane::platform
