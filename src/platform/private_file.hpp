#pragma once
// Small files that belong to the current user alone: read without following
// a link, and written through a private temporary file and a rename, so a
// reader sees the old content or the new, never a part.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

// Reads the whole file. Refused unless it is a regular file (a link is not
// followed) owned by the current user and closed to other users, and at
// most `max_bytes` long. A missing file fails with the system's "no such
// file" error, which callers can tell by its code.
Result<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces `target` with `bytes` (mode 0600): a new temporary file beside
// it is written, flushed to disk and renamed over the target. A failed write
// removes its temporary file.
Status write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace norvane::platform
