#pragma once
// The icon cache the page fills from URLs, and icons the user imports into
// the icons folder.

#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::cmd {

struct IconInfo {
    std::string name;
    // The tag of the copy this import replaces; blank when there is none.
    std::string previous_t;
    std::string current_t;
};

// The cached icon's path: downloaded once (http or https, redirects followed,
// at most 8 MiB, bounded time) and kept under home/icons/cache/<name>. One
// download per name runs at a time; a later call finds the file.
runtime::Task<Result<std::string>> download_icon_cache(std::string url, std::string name);

// Copies the picked file to home/icons/<name>-<current_t>.<extension>,
// removing the .png and .ico copies of the previous tag; gives the new path.
runtime::Task<Result<std::string>> copy_icon_into_icons_dir(std::string source, IconInfo info);

}  // namespace norvane::cmd
