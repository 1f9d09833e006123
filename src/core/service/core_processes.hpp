#pragma once
// Whether a core executable of this user is running, found in the process
// list (/proc): by the file name of each process's executable, without
// regard to ASCII case. Cores of other users, and this user's cores that
// serve another data folder, are none of our business: counting them would
// let anyone on the machine keep our core from starting.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::service {

// Whose cores count: processes of `uid` whose data folder (the "-d"
// argument) is `home`; a core whose command line has no "-d" argument
// counts. A process that shows no command line yet (in the middle of
// starting) is asked again for a moment; one that has ended does not count.
// Without a home every core of the user counts.
struct CoreOwner {
    uid_t uid = 0;
    std::optional<std::filesystem::path> home;

    // The user the program runs as and its application home folder.
    static CoreOwner current();
};

// A spelling of the core's data-folder flag its flag parser takes: "-d",
// "--d", "-d=<folder>" or "--d=<folder>".
bool is_data_folder_flag(std::string_view arg);
// "/a/b/" and "/a/./b" name the same folder as "/a/b".
std::filesystem::path normal_data_folder(const std::filesystem::path& folder);

// Fails with "process {} (PID {}) is still running; refusing a second core"
// at the first core process that counts, or "cannot inspect existing core
// processes".
// How long a process that shows no command line yet is asked again.
inline constexpr std::chrono::milliseconds kArgumentsSettle{2000};

Status ensure_no_core_process(const std::filesystem::path& proc_root, const CoreOwner& owner,
                              std::chrono::milliseconds settle = kArgumentsSettle);
Status ensure_no_core_process(const std::filesystem::path& proc_root = "/proc");

}  // namespace norvane::service
