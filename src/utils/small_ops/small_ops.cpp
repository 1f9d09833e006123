#include "src/utils/small_ops/small_ops.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "src/platform/desktop_open.hpp"

namespace norvane::small_ops {

namespace fs = std::filesystem;

Status open_with_shell(fs::path path) {
    // What does not exist is reported here rather than by a program started
    // in the background, whose own failure would never reach the caller.
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return fail(Failure::from_errno(path.empty() ? ENOENT : errno));
    }
    return platform::open_with_desktop(path);
}

Result<std::optional<std::string>> listener_status_to_result(const ListenerProbeOutcome& outcome) {
    struct Visitor {
        Result<std::optional<std::string>> operator()(const ListenerAvailable&) const { return std::nullopt; }
        Result<std::optional<std::string>> operator()(const ListenerConflict& c) const { return c.transport; }
        Result<std::optional<std::string>> operator()(const ListenerInvalid& i) const {
            return fail(i.message);
        }
        Result<std::optional<std::string>> operator()(const ListenerIndeterminate& i) const {
            return fail(i.message);
        }
    };
    return std::visit(Visitor{}, outcome);
}

}  // namespace norvane::small_ops
