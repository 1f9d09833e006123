#pragma once
// Folders that no other account can change under the program. A path is
// used by name long after it was checked, so every folder on the way must be
// one where no other account may rename or replace entries, and every link
// followed must be one only root or the user could have made. Missing
// folders are made from the last folder checked, never through a link.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/runtime/failure.hpp"
#include "src/platform/unique_fd.hpp"

namespace norvane::platform {

// Whether the group holds an account other than `uid` and root: as that
// account's primary group (the password database), as a member (the group
// database), or as an administrator or member in the shadow group file; or
// whether anyone who knows its password may join it (a password in the
// shadow group file, or in the group file). Root is no other account here:
// it may change any folder anyway. Nothing when it holds no such account;
// else the reason, "group 100 holds user 1001", "group 100 may be joined
// with its password", or "group 100 is not in the group database" for a
// group whose members cannot be told. Where the shadow group file cannot be
// read (as by an ordinary account), nobody can tell whether the group has a
// password, and the group counts as open ("group 100 may be joined with a
// password that cannot be checked (/etc/gshadow: Permission denied)") unless
// it is the private group of `uid`: its primary group, named as it is, with
// no password in the group file. Fails when a database cannot be read.
Result<std::optional<std::string>> group_holds_another_account(gid_t gid, uid_t uid);

// While one lives on a thread, group_holds_another_account there reads the
// account databases once for each group and answers from that reading after:
// a look over a folder of many entries of one group (an archive restored
// with a shared group) reads them once, not once for each entry. A failure
// is not kept. Scopes nest; the innermost one answers.
class GroupVerdictsOnce {
public:
    GroupVerdictsOnce();
    ~GroupVerdictsOnce();
    GroupVerdictsOnce(const GroupVerdictsOnce&) = delete;
    GroupVerdictsOnce& operator=(const GroupVerdictsOnce&) = delete;

    std::map<std::pair<gid_t, uid_t>, std::optional<std::string>> verdicts;
    // The names the reasons give accounts and groups, looked up once each.
    std::map<uid_t, std::string> user_names;
    std::map<gid_t, std::string> group_names;

private:
    GroupVerdictsOnce* outer_;
};

// Why an account other than `uid` and root may create, rename or remove
// entries in a folder.
struct FolderOpening {
    // "belongs to user bob", "every user may change (mode 0777, no sticky
    // bit)", "group users may change (mode 0775, no sticky bit) and group
    // users holds user bob", "user bob may change through its access list
    // (mode 0775, no sticky bit)" or "group users may change through its
    // access list (mode 0775, no sticky bit) and group users holds user bob";
    // accounts and groups by name, by number where the databases have none.
    std::string reason;
    // The folder itself belongs to that account, which may change it at will.
    bool foreign_owner = false;
};

// Whether anyone but `uid` (and root) may change the open folder `folder`
// (an O_PATH descriptor will do): it belongs to another account; or, without
// the sticky bit, every user may write and search it, or its group may and
// holds another account, or an entry of its access list lets another
// account or such a group write and search it (a named entry and the
// group's own only as far as the list's mask allows). Nothing when nobody else may. Fails when the
// folder, its access list or an account database cannot be read.
Result<std::optional<FolderOpening>> others_may_change_folder(int folder, uid_t uid);

// The same for the open file `file` (an O_PATH descriptor will do): whether
// anyone but `uid` (and root) may write it. The sticky bit and search do not
// matter here, and a reason shows the mode alone: "every user may change
// (mode 0666)".
Result<std::optional<FolderOpening>> others_may_write_file(int file, uid_t uid);

struct WalkedPath {
    // The real path (no links) of the deepest folder of the path that exists.
    std::filesystem::path existing;
    // What is still to be made below it, relative; empty when all exists.
    std::filesystem::path missing;
    // `existing`, open (O_PATH): the folder the check pinned.
    UniqueFd folder;
    // Whether the walk went through /proc on its way, where a link's text
    // is not where the kernel leads (another process's root or files).
    bool through_proc = false;
};

// Resolves the absolute `path` from "/", one component at a time, each
// opened from the folder before it without following a link; links are
// followed as the kernel would follow them. Every folder passed through
// (not the last one, which is the caller's to judge) is one that no other
// account may change (others_may_change_folder), and every link followed
// belongs to root or to `uid`. A refusal names the folder: "<what> <path>
// is inside <folder>, which belongs to user 1001; ..." or "... which every
// user may change ...".
Result<WalkedPath> walk_path(const std::filesystem::path& path, uid_t uid, std::string_view what);

// Makes the relative `missing` below the open folder `folder` (whose path is
// `at`): each component with mode 0700, made and then opened relative to the
// one before it, so that a link put in the place of one fails the creation
// ("failed to create folder \"...\"") instead of being followed.
Status create_private_dirs_at(int folder, const std::filesystem::path& at,
                              const std::filesystem::path& missing);

}  // namespace norvane::platform
