#pragma once
// Folders that no other account can change under the program. A path is
// used by name long after it was checked, so every folder on the way must be
// one where no other account may rename or replace entries, and every link
// followed must be one only root or the user could have made. Missing
// folders are made from the last folder checked, never through a link.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "src/platform/unique_fd.hpp"

namespace norvane::platform {

// Whether the group holds an account other than `uid`, as that account's
// primary group (the password database) or as a member (the group
// database). Nothing when it holds no account but `uid`; else the reason,
// "group 100 holds user 1001", or "group 100 is not in the group database"
// for a group whose members cannot be told. Fails when a database cannot be
// read.
Result<std::optional<std::string>> group_holds_another_account(gid_t gid, uid_t uid);

// Whether an account other than `uid` may create, rename or remove entries
// in the folder with this status through its mode (its owner is the
// caller's question): writable by every user, or by a group that holds
// another account, and no sticky bit. Nothing when no other account may;
// else the reason, "every user may change (mode 0777, no sticky bit)" or
// "group 100 may change (mode 0775, no sticky bit) and group 100 holds user
// 1001".
Result<std::optional<std::string>> others_may_change_folder(const struct stat& st, uid_t uid);

struct WalkedPath {
    // The real path (no links) of the deepest folder of the path that exists.
    std::filesystem::path existing;
    // What is still to be made below it, relative; empty when all exists.
    std::filesystem::path missing;
    // `existing`, open (O_PATH): the folder the check pinned.
    UniqueFd folder;
};

// Resolves the absolute `path` from "/", one component at a time, each
// opened from the folder before it without following a link; links are
// followed as the kernel would follow them. Every folder passed through
// (not the last one, which is the caller's to judge) and every link followed
// belongs to root or to `uid`, and no other account may change such a
// folder. A refusal names the folder: "<what> <path> is inside <folder>,
// which belongs to user 1001; ..." or "... which every user may change ...".
Result<WalkedPath> walk_path(const std::filesystem::path& path, uid_t uid, std::string_view what);

// Makes the relative `missing` below the open folder `folder` (whose path is
// `at`): each component with mode 0700, made and then opened relative to the
// one before it, so that a link put in the place of one fails the creation
// ("failed to create folder \"...\"") instead of being followed.
Status create_private_dirs_at(int folder, const std::filesystem::path& at,
                              const std::filesystem::path& missing);

}  // namespace norvane::platform
