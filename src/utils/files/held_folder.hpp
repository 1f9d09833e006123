#pragma once
// A folder held open for clean-up: reached without following a link in its
// own name, and every entry listed, judged and removed relative to it, so
// that a link put in place of the folder or of an entry is never followed
// out of it.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "src/platform/unique_fd.hpp"

namespace norvane::files {

class HeldFolder {
public:
    // Opens the folder at `path`; a link in its last component fails (ELOOP
    // or ENOTDIR), as does anything that is no folder. With `follow_link`
    // a link there is followed: for a folder the system names, such as its
    // temporary folder, of which only the entries are judged.
    static Result<HeldFolder> open(const std::filesystem::path& path, bool follow_link = false);

    // The folder `name` inside this one, opened the same way.
    Result<HeldFolder> open_child(std::string_view name) const;

    // The names of the entries, "." and ".." left out, in byte order.
    Result<std::vector<std::string>> names() const;

    // The entry's own status (a link is described, not followed); nothing
    // when it is not there or cannot be asked.
    std::optional<struct stat> status(std::string_view name) const;

    // The text of the regular file `name`, at most `max_bytes`; a link or any
    // other kind of entry is refused.
    Result<std::string> read_file(std::string_view name, std::size_t max_bytes) const;

    // Removes the entry `name`: a file (anything but a folder), or with
    // `folder` an empty folder. An entry that is gone already is fine.
    Status remove(std::string_view name, bool folder = false) const;

    int fd() const { return fd_.get(); }

private:
    explicit HeldFolder(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

// The regular files in `folder` named as temporary files whose writer has
// ended; a live writer's, of this instance or another, stay out.
std::vector<std::string> dead_writers_files(const HeldFolder& folder);

}  // namespace norvane::files
