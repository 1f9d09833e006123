#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "src/platform/desktop_entry.hpp"
#include "src/platform/folders.hpp"
#include "src/platform/private_file.hpp"

namespace norvane::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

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

Result<fs::path> autostart_dir() {
    if (auto config = absolute_env_path("XDG_CONFIG_HOME")) return *config / "autostart";
    if (auto home = absolute_env_path("HOME")) return *home / ".config" / "autostart";
    return fail("neither XDG_CONFIG_HOME nor HOME names an absolute folder");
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
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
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
    std::string entry = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Norvane\n"
        "Exec={} %u\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType=x-scheme-handler/{};\n",
        *exec, scheme);
    return write_desktop_entry(*dir / fmt::format("norvane-{}-handler.desktop", scheme), entry);
}

}  // namespace norvane::platform
