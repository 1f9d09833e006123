#include <fmt/format.h>

#include "src/utils/dirs/dirs.hpp"
#include "src/utils/icons/icons.hpp"

namespace norvane::icons {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidName = "invalid icon cache file name";

// The code point that starts at `i` and its length; invalid bytes are one
// unit of their own that is no white space.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t j = 1; j < len; ++j) {
        auto c = static_cast<unsigned char>(s[i + j]);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}

// The code point that ends just before `end` and its length.
std::pair<char32_t, std::size_t> code_point_before(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = code_point_at(s, start);
    if (start + len != end) return {0xFFFD, 1};
    return {cp, len};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        auto [cp, len] = code_point_at(s, 0);
        if (!is_white_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        auto [cp, len] = code_point_before(s, s.size());
        if (!is_white_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

bool drive_prefixed(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// The path's components as a comparison sees them: "." inside the path and
// empty components (doubled or trailing separators) do not count.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
        std::string text = part.string();
        if (text.empty() || (text == "." && !first)) continue;
        out.push_back(std::move(text));
        first = false;
    }
    return out;
}

}  // namespace

Result<fs::path> icons_dir() {
    auto home = dirs::app_home_dir();
    if (!home) return fail(home.error());
    return *home / "icons";
}

Result<std::string> validate_icon_cache_file_name(std::string_view name) {
    std::string_view trimmed = trim_unicode(name);
    if (trimmed.empty() || trimmed.find_first_of("/\\") != std::string_view::npos ||
        trimmed.find("..") != std::string_view::npos || trimmed.find('\0') != std::string_view::npos) {
        return fail(kInvalidName);
    }
    // One ordinary name: not the current folder, not behind a drive prefix.
    if (trimmed == "." || drive_prefixed(trimmed)) return fail(kInvalidName);
    return std::string(trimmed);
}

Result<fs::path> icon_cache_file_path(const fs::path& folder, std::string_view name) {
    fs::path path = folder / fs::path(std::string(name));
    auto folder_parts = components(folder);
    auto path_parts = components(path);
    bool inside = path_parts.size() == folder_parts.size() + 1 &&
                  std::equal(folder_parts.begin(), folder_parts.end(), path_parts.begin()) &&
                  path_parts.back() != "." && path_parts.back() != "..";
    if (!inside || folder_parts.empty()) return fail(kInvalidName);
    return path;
}

}  // namespace norvane::icons
