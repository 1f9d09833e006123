#pragma once
// Where the operating system keeps per-user data, and who the current user is.

#include <filesystem>
#include <string>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

// The user's roaming application-data folder: $XDG_DATA_HOME when it holds an
// absolute path, else $HOME/.local/share. Fails when neither is usable.
// Nothing is created.
Result<std::filesystem::path> roaming_app_data_dir();

// A private folder for the user's sockets:
// $XDG_RUNTIME_DIR when it is an absolute path to a folder that the user
// owns with no access for group or others, else a folder of our own,
// "norvane-runtime-<uid>" under $TMPDIR (when absolute) or /tmp, created with
// mode 0700 and used when it is a real folder (not a link) owned by the user
// with no access for others. When anything else is there (another account
// can make that name first), the same name under the user's cache folder,
// $XDG_CACHE_HOME (when absolute) or $HOME/.cache, made like the data
// folder: no folder on the way that another account may change, made from
// the last folder checked, and private to the user.
Result<std::filesystem::path> runtime_dir();

// The folder of the user's core lock: ".cache/norvane-runtime-<uid>" under
// the home folder the password database gives the account (which must
// exist), made and checked as runtime_dir's last choice is. Nothing in the
// environment moves it, so every program of one account (with or without a
// session's runtime folder, with any cache or data folder) shares one lock
// and never runs a second core.
Result<std::filesystem::path> user_lock_dir();

// Creates the folder and its missing ancestors, each new one with access for
// the user only (mode 0700). Existing folders are left as they are.
Status create_private_dirs(const std::filesystem::path& dir);

// The text that identifies the user the process runs as, stable across runs
// and different between users: "uid-" and the effective user id in decimal.
Result<std::string> current_user_identity();

}  // namespace norvane::platform
