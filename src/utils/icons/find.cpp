/*
 * Walks the icons folder once without descending and returns the full path at the first entry that
 * passes the type, name and extension checks; the walk stops there, so nothing is sorted or
 * compared.
 */
#include <fmt/format.h>

#include "libs/codec/utf8.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/icons/icons.hpp"

namespace norvane::icons {

namespace fs = std::filesystem;

namespace {

bool is_icon_extension(std::string_view name) {
    // The last dot decides: "a.png.txt" has the extension "txt" and is refused.
    std::size_t dot = name.rfind('.');
    // ".png" alone is a name without extension, as is "..".
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == "png" || ext == "ico";
}

}  // namespace

Result<std::optional<std::string>> find_icon_file(std::string_view prefix) {
    auto folder = icons_dir();
    if (!folder) return fail(folder.error());
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return fail(Failure::from_error_code(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(Failure::from_error_code(ec));
        // is_regular_file looks through a link at its target, so a link to a file would pass it;
        // the second test is what drops the link.
        std::error_code entry_ec;
        // A planted link is never followed: only the entry itself counts.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        std::string name = it->path().filename().string();
        if (!codec::is_valid_utf8(name) || !name.starts_with(prefix) || !is_icon_extension(name)) continue;
        // The name has already passed as UTF-8, so a failure here comes from the folder part.
        std::string path = it->path().string();
        if (!codec::is_valid_utf8(path))
            return fail(fmt::format("failed to get path from {}", files::quote_path(it->path())));
        return std::optional<std::string>(std::move(path));
    }
    return std::optional<std::string>();
}

}  // namespace norvane::icons
