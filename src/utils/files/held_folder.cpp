/*
 * Everything here works on a folder through an open descriptor and an entry name, using the `*at`
 * system calls, so once the folder is open, renaming or replacing its path does not change which
 * folder is meant. The opening calls hand back an object that owns the descriptor, and listing,
 * asking, reading and removing share it. dead_writers_files joins the listing and the status check
 * to pick leftovers, and leaves removing them to its caller.
 */
#include "src/utils/files/held_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "src/platform/process.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::files {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<HeldFolder> HeldFolder::open(const std::filesystem::path& path, bool follow_link) {
    platform::UniqueFd fd(::open(path.c_str(), follow_link ? kFolderFlags & ~O_NOFOLLOW : kFolderFlags));
    if (fd.get() < 0) return fail(Failure::from_errno(errno));
    return HeldFolder(std::move(fd));
}

Result<HeldFolder> HeldFolder::open_child(std::string_view name) const {
    platform::UniqueFd fd(::openat(fd_.get(), std::string(name).c_str(), kFolderFlags));
    if (fd.get() < 0) return fail(Failure::from_errno(errno));
    return HeldFolder(std::move(fd));
}

Result<std::vector<std::string>> HeldFolder::names() const {
    // The listing gets a descriptor of its own, so this one keeps its place.
    int copy = ::openat(fd_.get(), ".", kFolderFlags);
    if (copy < 0) return fail(Failure::from_errno(errno));
    // Once fdopendir succeeds the stream owns `copy` and closedir closes it; only on failure must
    // it be closed by hand.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
        // Kept before close, which may overwrite errno.
        int err = errno;
        ::close(copy);
        return fail(Failure::from_errno(err));
    }
    std::vector<std::string> out;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, so a listing that breaks off fails instead of coming back short.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) return fail(Failure::from_errno(errno));
    std::ranges::sort(out);
    return out;
}

std::optional<struct stat> HeldFolder::status(std::string_view name) const {
    struct stat st {};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

Result<std::string> HeldFolder::read_file(std::string_view name, std::size_t max_bytes) const {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    platform::UniqueFd file(
        ::openat(fd_.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return fail(Failure::from_errno(errno));
    return read_open_file_blocking(file.get(), max_bytes);
}

Status HeldFolder::remove(std::string_view name, bool folder) const {
    if (::unlinkat(fd_.get(), std::string(name).c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return fail(Failure::from_errno(errno));
    return {};
}

std::vector<std::string> dead_writers_files(const HeldFolder& folder) {
    std::vector<std::string> found;
    auto names = folder.names();
    // A folder that cannot be listed gives the same empty result as one without leftovers.
    if (!names) return found;
    for (const std::string& name : *names) {
        auto writer = temporary_file_writer(name);
        if (!writer || platform::process_exists(*writer)) continue;
        // An entry that vanished since the listing has no status and is skipped.
        if (auto st = folder.status(name); st && S_ISREG(st->st_mode)) found.push_back(name);
    }
    return found;
}

}  // namespace norvane::files
