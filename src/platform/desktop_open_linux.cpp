/*
 * Starts xdg-open as a detached process with a single argument, after each function has checked or
 * completed what it was given. Success means that the opener was started, not that anything was
 * opened.
 */
#include <fmt/format.h>

#include "src/platform/desktop_open.hpp"
#include "src/platform/process.hpp"

namespace norvane::platform {

namespace fs = std::filesystem;

Status open_with_desktop(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return fail(Failure::from_error_code(ec));
    auto started = spawn_detached(ProcessCommand{"xdg-open", {absolute.string()}, {}});
    if (!started) return fail(started.error());
    return {};
}

Status open_link_with_desktop(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        // Names only the part before the colon; without a colon the whole text is shown.
        return fail(
            fmt::format("only http and https links are opened, not {}", url.substr(0, url.find(':'))));
    }
    auto started = spawn_detached(ProcessCommand{"xdg-open", {std::string(url)}, {}});
    if (!started) return fail(started.error());
    return {};
}

Status open_mail_link_with_desktop(std::string_view url) {
    if (!url.starts_with("mailto:")) return fail("only mailto links are opened here");
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 and pass for a
    // control character.
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return fail("a mail link may not hold control characters");
    }
    auto started = spawn_detached(ProcessCommand{"xdg-open", {std::string(url)}, {}});
    if (!started) return fail(started.error());
    return {};
}

}  // namespace norvane::platform
