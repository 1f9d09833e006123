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

}  // namespace norvane::platform
