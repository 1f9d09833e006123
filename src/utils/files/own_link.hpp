#pragma once
// Where a link of the user's leads, judged the way every reader that follows
// it meets what it leads to: the start judges each link in the data folder
// by it, and a save that writes through such a link judges it again, so that
// a link changed since the start is never followed into another account's
// place.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "src/platform/unique_fd.hpp"

namespace norvane::files {

// A shared folder with the sticky bit keeps others from what is the user's,
// not from making what is not there yet.
bool others_may_add_in(const struct stat& folder);

// Where a link of the user's leads: another account's way (why), or, when
// it leads to what is root's or the user's alone, the folder it leads to if
// it leads to one, whose content is then judged too, or the file it leads to.
struct LinkEnd {
    std::optional<std::string> refused;
    std::optional<std::filesystem::path> folder;  // the real path of the folder it leads to
    // The real path of the file it leads to, there or not yet there.
    std::optional<std::filesystem::path> file;
    // The folder holding that file, open (O_PATH) as the judgement found it,
    // and the file's name in it; not open when that folder is not there.
    platform::UniqueFd file_folder;
    std::string file_name;
};

// Where the user's link at `link` leads: to a file or folder another
// account owns or may change, through a folder or link of another
// account's, or, where nothing is there yet, into a folder where another
// account may make it, is another account's way. The readers follow such a
// link, so what it leads to is judged as a file in the data folder is. The
// target is walked as the kernel walks it: ".." after a link steps back
// from where the link leads; a link into /proc is refused.
Result<LinkEnd> follow_link(const std::filesystem::path& link, uid_t uid);

}  // namespace norvane::files
