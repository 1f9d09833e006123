#pragma once
// The start-up check of who owns the application data folder. The owner
// token and the single-instance files in it are trusted only when they
// belong to the user who runs the program, so a folder of root's is taken
// over, or, when that is refused, set aside and rebuilt with its contents;
// owner-bound files of another account are dropped. A folder of another
// account, one inside another account's folder, one another account may
// change, one holding another account's files, or one holding a file of the
// user's that another account may write is never used: the check fails and
// the program does not start. A program running as root leaves a user's
// folder alone. Files and folders of the user found open to the user's own
// group alone are narrowed to the owner, the folder itself and each folder
// of the user's that others may change before anything in it is looked at.

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::owner_identity {

// Never carried into a rebuilt folder; dropped when another account owns them.
inline constexpr std::array<std::string_view, 3> kOwnerBoundFiles = {
    ".quorvel-service-owner-token", "singleton-instance.json", "singleton-instance.lock"};

// The whole check on the application home folder, for the current user.
// Reads the environment once, resolves the folder and, when the check
// passes, pins the resolved path as the home folder for the rest of the run.
Status ensure_app_data_root_owner();

// Resolves `home` to its real path, creating what is missing (owner-only),
// and checks every folder and link on the way: each belongs to root or to
// `uid`, no link of another account is followed, and no other account may
// change a folder on the way (platform::others_may_change_folder). Missing folders are made
// from the last folder checked, never through a link. The failure names
// the folder refused.
Result<std::filesystem::path> resolve_app_data_root(const std::filesystem::path& home, uid_t uid);

// The same on a given (canonical) folder and user; the steps after the
// folder was found and created. The user's own folder is narrowed to the
// owner, and any folder is judged as the folders above it are, before
// anything in it is read. A folder holding another account's entry, or a
// file of the user's that another account may write, is refused before
// anything in it is changed, naming every such entry in one refusal (the
// first twenty, and how many more) with the way another account may write
// it, and the command that closes the whole folder where one does.
Status ensure_root_owner(const std::filesystem::path& root, uid_t uid);

// Sets the folder aside, recreates it and moves everything but the
// owner-bound files over; rolls back on a failure.
Status repair_app_data_root_owner(const std::filesystem::path& root, uid_t uid);

// Finishes a rebuild that a kill cut off: what a process no longer running
// left in a set-aside copy of `root` ("<name>.stale-<pid>" beside it) is
// moved back into `root` (which exists), but the owner-bound files and
// anything whose name `root` already holds, and the copy is then removed. A
// copy another account may change, or one whose entries could not all move,
// is left where it is. The check of `root` runs after this, so what moved
// in is judged with the rest.
Status finish_cut_off_rebuild(const std::filesystem::path& root, uid_t uid);

// Narrows every folder and regular file of `uid` under `root` (and the
// root) to owner-only access, a file another account may write (but the
// instance lock) by a private copy of it, so that no descriptor opened while
// it could writes what is read; returns what was narrowed, each as its path
// relative to the root (the root as ".") and its old mode. The start runs it
// after ensure_root_owner, which refuses a folder with such a file.
Result<std::vector<std::string>> narrow_owned_modes(const std::filesystem::path& root, uid_t uid);

// Drops owner-bound files in `root` that belong to another account.
Status check_app_data_root_files(const std::filesystem::path& root, uid_t uid);

// True when the failure carries an "access denied" error of the system.
bool is_access_denied_error(const Failure& failure);

}  // namespace norvane::owner_identity
