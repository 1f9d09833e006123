#pragma once
// A process held by a pidfd and looked at through its /proc folder, opened
// after the pidfd. A signal sent through it reaches that one process and
// never a later one given the same id. A reading counts only while the
// process still runs after it (ended() false then): the folder was that
// process's when it was opened, and a folder of an ended process reads
// nothing more.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "src/platform/unique_fd.hpp"

namespace norvane::platform {

// A file told apart from every other file of the machine: its device and
// inode, whatever name it is reached by.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file `path` names, links followed.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// The accounts a process runs as, as the system keeps them.
struct ProcessAccounts {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    uid_t filesystem = 0;
    // Every one of them is `uid`: the process is that account's alone.
    bool all(uid_t uid) const { return real == uid && effective == uid && saved == uid && filesystem == uid; }
};

class HeldProcess {
public:
    // The process that has `pid` now; fails when none has (ESRCH) or it
    // cannot be held.
    static Result<HeldProcess> hold(pid_t pid);

    pid_t pid() const { return pid_; }
    // It has ended (a process that waits to be reaped has too): what was
    // read of it since it was held counts for nothing, and nothing reaches it.
    bool ended() const;
    // Whether it ends within `limit`.
    bool wait_ended(std::chrono::steady_clock::duration limit) const;
    // Sends `signal` to it alone; one that has ended meanwhile is no failure.
    Status signal(int signal) const;

    Result<ProcessAccounts> accounts() const;
    // The executable it runs. The system shows it only to an account that
    // may trace the process: another account's (unless this one is root's)
    // or one that may not be traced fails.
    Result<FileIdentity> executable() const;
    // Its command line, the program first.
    Result<std::vector<std::string>> arguments() const;
    // The value of `name` in the environment it was started with; nothing
    // when that environment does not have it. Shown like the executable.
    Result<std::optional<std::string>> environment_value(std::string_view name) const;
    Result<pid_t> process_group() const;
    // The process it is a child of now (after its parent's end, the one
    // that took it over).
    Result<pid_t> parent() const;

private:
    HeldProcess(pid_t pid, UniqueFd pidfd, UniqueFd folder)
        : pid_(pid), pidfd_(std::move(pidfd)), folder_(std::move(folder)) {}
    Result<std::string> read_entry(const char* name) const;

    pid_t pid_ = 0;
    UniqueFd pidfd_;
    UniqueFd folder_;
};

// Waits until each of `processes` has ended, or `limit` has passed since
// the call (a killed process runs on until the system has ended it).
void wait_all_ended(const std::vector<HeldProcess>& processes, std::chrono::steady_clock::duration limit);

// The ids of the processes there are now (the numbered folders of /proc).
std::vector<pid_t> running_process_ids();

// The processes of process group `group` but its leader, each held and seen
// in that group after it was held, and running as account `uid` alone. The
// caller keeps the group's id from another group meanwhile (its leader runs,
// or has ended and is not reaped): then none is a later group's process.
std::vector<HeldProcess> hold_group_members(pid_t group, uid_t uid);

// Quick looks by id, for choosing which processes to hold: each may already
// be of another process by the time it returns. Nothing when /proc does not
// tell.
std::optional<uid_t> real_account_of(pid_t pid);
std::optional<pid_t> process_group_of(pid_t pid);

}  // namespace norvane::platform
