#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// `dir`, made private to the user: every folder on the way is checked as
// the data folder's are, what is missing is made from the last one checked,
// and the folder itself must be the user's alone.
Result<fs::path> private_folder(const fs::path& dir, std::string_view what) {
    auto walked = walk_path(dir, ::geteuid(), what);
    if (!walked) return fail(std::move(walked.error()));
    if (!walked->missing.empty()) {
        if (auto made = create_private_dirs_at(walked->folder.get(), walked->existing, walked->missing);
            !made)
            return fail(std::move(made.error()));
        walked = walk_path(dir, ::geteuid(), what);
        if (!walked) return fail(std::move(walked.error()));
        if (!walked->missing.empty())
            return fail(fmt::format("{} \"{}\" vanished while it was made", what, dir.string()));
    }
    struct stat st {};
    if (::fstat(walked->folder.get(), &st) != 0) {
        return fail(Failure::from_errno(errno).context(
            fmt::format("failed to inspect {} \"{}\"", what, walked->existing.string())));
    }
    // Group bits of 0 are also a mask of nothing: no access list entry grants anything.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return fail(fmt::format("{} \"{}\" is not a private folder of the current user", what,
                                walked->existing.string()));
    }
    return std::move(walked->existing);
}

// The user's cache folder is out of other accounts' reach, and the same for
// every program of this user, whatever runtime folder its session names.
Result<fs::path> cache_runtime_dir() {
    std::optional<fs::path> cache = absolute_env_path("XDG_CACHE_HOME");
    if (!cache) {
        auto home = absolute_env_path("HOME");
        if (!home)
            return fail(
                "no private runtime folder: neither XDG_CACHE_HOME nor HOME names an absolute folder");
        cache = *home / ".cache";
    }
    return private_folder(*cache / runtime_folder_name(), "runtime folder");
}

// The home folder the password database gives the account: the
// environment does not move it.
Result<fs::path> account_home() {
    const uid_t uid = ::geteuid();
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0)
        return fail(Failure::from_errno(rc).context(
            fmt::format("failed to read user {} from the password database", uid)));
    if (found == nullptr) return fail(fmt::format("user {} is not in the password database", uid));
    fs::path home = entry.pw_dir != nullptr ? fs::path(entry.pw_dir) : fs::path();
    if (!home.is_absolute())
        return fail(fmt::format("user {} has no absolute home folder in the password database", uid));
    return home;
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
    auto home = account_home();
    if (!home) return fail(std::move(home.error()));
    // The home folder itself is the account's to make: only what is below it is made here.
    auto walked = walk_path(*home, ::geteuid(), "home folder");
    if (!walked) return fail(std::move(walked.error()));
    if (!walked->missing.empty())
        return fail(fmt::format("home folder \"{}\" of user {} does not exist", home->string(), ::geteuid()));
    return private_folder(walked->existing / ".cache" / runtime_folder_name(), "core lock folder");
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
