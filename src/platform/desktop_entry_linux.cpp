/*
 * Makes the program known to a freedesktop.org desktop by writing small text files in the user's
 * XDG folders. install_url_scheme_handler runs the full path: it checks the scheme, quotes the
 * executable, writes the launcher and then edits "mimeapps.list", and the first failure ends it.
 * The launcher comes before the list, so the list is not changed to name a file that failed to be
 * written; if the list fails, the launcher stays. Building the text is kept apart from file
 * access, and no state is held between calls, as the folders are looked up each time.
 */
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "src/platform/desktop_entry.hpp"
#include "src/platform/folders.hpp"
#include "src/platform/private_file.hpp"

namespace norvane::platform {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all count as missing, so the caller moves on to its next choice
// instead of using a path that depends on the working directory.
std::optional<fs::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// A letter, then letters, digits, "+", "-" or ".". The name becomes part of a file name and of the
// MimeType line, where a "/", ";" or line break would change the meaning.
bool is_scheme_name(std::string_view scheme) {
    if (scheme.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(scheme.front())) return false;
    for (char c : scheme) {
        bool ok = alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

namespace {

Result<fs::path> config_home() {
    if (auto config = absolute_env_path("XDG_CONFIG_HOME")) return *config;
    if (auto home = absolute_env_path("HOME")) return *home / ".config";
    return fail("neither XDG_CONFIG_HOME nor HOME names an absolute folder");
}

// A larger file is no list of defaults we should rewrite.
constexpr std::uintmax_t kMimeappsLimit = 1024 * 1024;

// Reads the list, changes it in memory and replaces it whole. A missing file counts as an empty
// list.
Status set_default_application(std::string_view mime_type, std::string_view desktop_id) {
    auto path = mimeapps_list_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    // A list kept elsewhere behind a link stays there and stays linked.
    fs::path target = *path;
    if (fs::is_symlink(fs::symlink_status(*path, ec))) {
        // canonical needs an existing target, so a dangling link is an error and is not replaced
        // by a plain file.
        target = fs::canonical(*path, ec);
        if (ec) return fail(Failure::from_error_code(ec).context("failed to resolve " + path->string()));
    }
    std::string text;
    if (fs::exists(target, ec)) {
        // file_size returns the largest possible value on an error, so a size that cannot be read
        // is refused as well.
        if (!fs::is_regular_file(target, ec) || fs::file_size(target, ec) > kMimeappsLimit) {
            return fail(fmt::format("{} is not a list of default applications", target.string()));
        }
        std::ifstream in(target, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        // A file that cannot be opened must stop here; taken for an empty list, it would be
        // overwritten and the user's other defaults lost.
        if (!in && !in.eof()) return fail(fmt::format("failed to read {}", target.string()));
        text = content.str();
    }
    std::string updated = with_default_application(text, mime_type, desktop_id);
    // A repeated call with the same handler leaves the file untouched.
    if (updated == text) return {};
    if (auto made = create_private_dirs(target.parent_path()); !made) return fail(made.error());
    return write_private_file_atomic(target, updated);
}

}  // namespace

Result<fs::path> autostart_dir() {
    auto config = config_home();
    if (!config) return fail(config.error());
    return *config / "autostart";
}

Result<fs::path> mimeapps_list_path() {
    auto config = config_home();
    if (!config) return fail(config.error());
    return *config / "mimeapps.list";
}

// Copies the list line by line and puts the new entry where the old one stood, else at the end of
// the group, else in a new group. For "[Default Applications]", "text/html=b.desktop", "[Other]"
// it goes in just before "[Other]".
std::string with_default_application(std::string_view mimeapps, std::string_view mime_type,
                                     std::string_view desktop_id) {
    constexpr std::string_view kGroup = "[Default Applications]";
    std::string line_to_set = fmt::format("{}={}", mime_type, desktop_id);
    std::string out;
    bool in_group = false;
    bool group_seen = false;
    bool written = false;
    // Called at each group header and at the end of the text. The written flag keeps the entry
    // single even if the group occurs twice.
    auto close_group = [&] {
        if (in_group && !written) {
            out += line_to_set;
            out += '\n';
            written = true;
        }
    };
    std::size_t start = 0;
    while (start < mimeapps.size()) {
        std::size_t end = mimeapps.find('\n', start);
        std::string_view line =
            mimeapps.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? mimeapps.size() : end + 1;
        if (line.starts_with('[')) {
            close_group();
            in_group = line == kGroup;
            group_seen = group_seen || in_group;
        } else if (in_group) {
            // Trailing blanks are cut so that "type = x" matches too. A line without "=" yields
            // the whole line as key, hence the separate test for "=" below.
            std::string_view key = line.substr(0, line.find('='));
            while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
            if (line.find('=') != std::string_view::npos && key == mime_type) {
                // The first match is replaced in place; later ones are dropped, so no second value
                // for the type remains in the group.
                if (!written) {
                    out += line_to_set;
                    out += '\n';
                    written = true;
                }
                continue;
            }
        }
        out += line;
        // A last line without a line end gets one here, or the entry added after it would run into
        // it.
        out += '\n';
    }
    // The group may be the last one, with no header after it to trigger the insertion.
    close_group();
    if (!group_seen) {
        if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
        out += kGroup;
        out += '\n';
        out += line_to_set;
        out += '\n';
    }
    return out;
}

Result<fs::path> applications_dir() {
    auto data = roaming_app_data_dir();
    if (!data) return fail(data.error());
    return *data / "applications";
}

Result<std::string> desktop_exec_argument(std::string_view arg) {
    // Quoting rule of the Exec key first, then the escape rule of string
    // values, which the desktop undoes before it reads the quotes.
    std::string quoted = "\"";
    for (char c : arg) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return fail(fmt::format(
                "\"{}\" holds a control character and cannot be started from a desktop entry", arg));
        }
        // Traced for a$b: this pass gives a\$b, and the second pass doubles the backslash to
        // a\\$b.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A single percent sign would start a field code such as %u; two stand for a literal one.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string desktop_string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Status write_desktop_entry(const fs::path& file, std::string_view content) {
    if (auto made = create_private_dirs(file.parent_path()); !made) return fail(made.error());
    return write_private_file_atomic(file, content);
}

Status install_url_scheme_handler(std::string_view scheme, const fs::path& executable) {
    if (!is_scheme_name(scheme)) return fail(fmt::format("\"{}\" is not a URL scheme name", scheme));
    auto dir = applications_dir();
    if (!dir) return fail(dir.error());
    auto exec = desktop_exec_argument(executable.string());
    if (!exec) return fail(exec.error());
    // The argument brings its own quotes. %u stays outside them, and the desktop puts the link in
    // its place.
    std::string entry = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Norvane\n"
        "Exec={} %u\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType=x-scheme-handler/{};\n",
        *exec, scheme);
    // The same name serves as the launcher's file name and as the id in the list; the desktop
    // finds the launcher only if the two agree.
    std::string desktop_id = fmt::format("norvane-{}-handler.desktop", scheme);
    if (auto written = write_desktop_entry(*dir / desktop_id, entry); !written) return written;
    // Without this the desktop may keep handing the links to another program.
    return set_default_application(fmt::format("x-scheme-handler/{}", scheme), desktop_id);
}

}  // namespace norvane::platform
