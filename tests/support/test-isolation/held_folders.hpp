#pragma once
// Test aid: the temporary folders a test process still holds, removed when
// the process exits. A test body run in a child process of its own (a death
// test) ends with exit() while its fixture, and so its folder, is alive, and
// a child that must end with _Exit() removes them itself first. Only the
// process that made a folder removes it: a forked child that exits leaves
// its parent's folders alone.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace norvane::isolation {

namespace detail {

struct HeldFolders {
    std::mutex mutex;
    std::map<std::string, pid_t> folders;
};

inline HeldFolders& held_folders() {
    static auto* held = new HeldFolders;  // never destroyed: used at exit
    return *held;
}

}  // namespace detail

// Removes every folder this process made and still holds.
inline void remove_held_folders() {
    auto& held = detail::held_folders();
    // A folder left behind is better than an exit that never ends.
    std::unique_lock lock(held.mutex, std::try_to_lock);
    if (!lock) return;
    for (const auto& [folder, maker] : held.folders) {
        // A folder of that name another account made after this one went
        // is not this process's.
        struct stat st {};
        if (maker != ::getpid() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

inline void hold_folder(const std::string& folder) {
    static const bool at_exit = (std::atexit(remove_held_folders), true);
    (void)at_exit;
    auto& held = detail::held_folders();
    std::lock_guard lock(held.mutex);
    held.folders[folder] = ::getpid();
}

inline void release_folder(const std::string& folder) {
    auto& held = detail::held_folders();
    std::lock_guard lock(held.mutex);
    held.folders.erase(folder);
}

}  // namespace norvane::isolation
