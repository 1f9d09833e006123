#pragma once
// Whether a core executable of this user is running, found in the process
// list (/proc): by the file name of each process's executable, without
// regard to ASCII case. Cores of other users, and this user's cores that
// serve another data folder, are none of our business: counting them would
// let anyone on the machine keep our core from starting.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "libs/runtime/failure.hpp"

namespace norvane::service {

// Whose cores count: processes of `uid` whose data folder (the "-d"
// argument) is `home`; a core without a readable "-d" argument counts.
// Without a home every core of the user counts.
struct CoreOwner {
    uid_t uid = 0;
    std::optional<std::filesystem::path> home;

    // The user the program runs as and its application home folder.
    static CoreOwner current();
};

// Fails with "process {} (PID {}) is still running; refusing a second core"
// at the first core process that counts, or "cannot inspect existing core
// processes".
Status ensure_no_core_process(const std::filesystem::path& proc_root, const CoreOwner& owner);
Status ensure_no_core_process(const std::filesystem::path& proc_root = "/proc");

}  // namespace norvane::service
