#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "src/platform/folders.hpp"

#include "src/platform/checked_path.hpp"

namespace norvane::platform {

namespace fs = std::filesystem;

namespace {

// An environment value that names an absolute path; relative values are
// ignored, as the XDG rules ask.
std::optional<fs::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// The controller socket in it is only as private as the folder: another
// user who can enter or write it could reach or replace the socket.
bool is_own_private_folder(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string runtime_folder_name() {
    return fmt::format("norvane-runtime-{}", ::geteuid());
}

// The predictable folder lives in a folder every user can write to: it is
// used only when it is a real folder (not a link someone planted), ours, and
// closed to others. Nothing when something else is there: another account
// may have put it there first.
Result<std::optional<fs::path>> predictable_runtime_dir() {
    fs::path base = absolute_env_path("TMPDIR").value_or("/tmp");
    fs::path dir = base / runtime_folder_name();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(Failure::from_errno(errno).context(
            fmt::format("failed to create runtime folder \"{}\"", dir.string())));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return fail(Failure::from_errno(errno).context(
            fmt::format("failed to inspect runtime folder \"{}\"", dir.string())));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
    return std::optional<fs::path>{dir};
}

// The user's cache folder is out of other accounts' reach, and the same for
// every program of this user, whatever runtime folder its session names. Every folder on the way is checked as the data
// folder's are, and what is missing is made from the last one checked.
Result<fs::path> cache_runtime_dir() {
    std::optional<fs::path> cache = absolute_env_path("XDG_CACHE_HOME");
    if (!cache) {
        auto home = absolute_env_path("HOME");
        if (!home)
            return fail(
                "no private runtime folder: neither XDG_CACHE_HOME nor HOME names an absolute folder");
        cache = *home / ".cache";
    }
    const fs::path dir = *cache / runtime_folder_name();
    constexpr std::string_view kWhat = "runtime folder";
    auto walked = walk_path(dir, ::geteuid(), kWhat);
    if (!walked) return fail(std::move(walked.error()));
    if (!walked->missing.empty()) {
        if (auto made = create_private_dirs_at(walked->folder.get(), walked->existing, walked->missing);
            !made)
            return fail(std::move(made.error()));
        walked = walk_path(dir, ::geteuid(), kWhat);
        if (!walked) return fail(std::move(walked.error()));
        if (!walked->missing.empty())
            return fail(fmt::format("runtime folder \"{}\" vanished while it was made", dir.string()));
    }
    struct stat st {};
    if (::fstat(walked->folder.get(), &st) != 0) {
        return fail(Failure::from_errno(errno).context(
            fmt::format("failed to inspect runtime folder \"{}\"", walked->existing.string())));
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return fail(fmt::format("runtime folder \"{}\" is not a private folder of the current user",
                                walked->existing.string()));
    }
    return std::move(walked->existing);
}

}  // namespace

Result<fs::path> roaming_app_data_dir() {
    if (auto data = absolute_env_path("XDG_DATA_HOME")) return *data;
    if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
    return fail("neither XDG_DATA_HOME nor HOME names an absolute folder");
}

Result<fs::path> runtime_dir() {
    if (auto dir = absolute_env_path("XDG_RUNTIME_DIR"); dir && is_own_private_folder(*dir)) return *dir;
    auto predictable = predictable_runtime_dir();
    if (!predictable) return fail(std::move(predictable.error()));
    if (*predictable) return std::move(**predictable);
    return cache_runtime_dir();
}

Result<fs::path> user_lock_dir() {
    return cache_runtime_dir();
}

Status create_private_dirs(const fs::path& dir) {
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (err == EEXIST) err = ENOTDIR;
        return fail(Failure::from_errno(err).context(
            fmt::format("failed to create folder \"{}\"", current.string())));
    }
    return {};
}

Result<std::string> current_user_identity() {
    return fmt::format("uid-{}", ::geteuid());
}

}  // namespace norvane::platform
