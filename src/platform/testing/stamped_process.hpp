#pragma once
// Test aid: a process that a script started, named by the stamp the script
// wrote while it surely ran (its id and its start in clock ticks after boot).
// The test holds a pidfd on it once the stamp is checked, so it sees the
// end whoever reaps the process, and signals it only through that pidfd:
// never by an id that may already be another process's.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "src/platform/unique_fd.hpp"

namespace norvane::platform::testing {

// Shell text defining `stamp PID FILE`: writes "<pid> <start ticks>" of PID
// to FILE, whole (through a rename). Call it while PID surely runs. And
// `await_exec PID NAME`: waits until PID runs the program NAME, so that it
// has applied its redirections and dropped what it did not inherit on
// purpose (a process just started still holds the script's descriptors).
inline constexpr const char* kStampFunction =
    "stamp() { read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ start _ < /proc/$1/stat && "
    "echo \"$1 $start\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"; }\n"
    "await_exec() { until read -r name < /proc/$1/comm && [ \"$name\" = \"$2\" ]; do sleep 0.01; done; }\n";

// Field 22 of /proc/<pid>/stat, counted after the command name's ")".
inline std::optional<std::uint64_t> start_ticks_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // A process that ends between the open and the read fails the read
    // ("No such process"), which the stream library throws.
    try {
        text.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22; ++n) {
        if (!(fields >> field)) return std::nullopt;
    }
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

class StampedProcess {
public:
    // The process a stamp file names; nothing while the file is not there
    // (or not whole) yet.
    static std::optional<StampedProcess> from_file(const std::filesystem::path& file) {
        std::ifstream in(file);
        pid_t pid = 0;
        std::uint64_t start = 0;
        if (!(in >> pid >> start) || pid <= 0) return std::nullopt;
        return StampedProcess(pid, start);
    }

    StampedProcess(pid_t pid, std::uint64_t start) : pid_(pid) {
        UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (fd.get() < 0) return;  // no process has the id: it ended
        // The id is another process's now: the stamped one ended.
        if (start_ticks_of(pid) != start) return;
        // Still running after the look: what was looked at was the stamped one.
        pidfd_ = std::move(fd);
    }
    StampedProcess(StampedProcess&&) = default;
    StampedProcess& operator=(StampedProcess&&) = default;
    // Nothing the test started outlives it.
    ~StampedProcess() { kill(); }

    pid_t pid() const { return pid_; }
    // The pidfd, while the process was known to run when it was taken.
    int pidfd() const { return pidfd_.get(); }

    bool ended() const { return wait_ended(std::chrono::milliseconds(0)); }
    // Whether it ends within `limit`.
    bool wait_ended(std::chrono::milliseconds limit) const {
        if (pidfd_.get() < 0) return true;
        pollfd fd{pidfd_.get(), POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            int rc = ::poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (rc > 0) return true;
            if (rc == 0 && left.count() <= 0) return false;
        }
    }

    void kill() {
        if (pidfd_.get() >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    }

private:
    pid_t pid_;
    UniqueFd pidfd_;
};

// The leader of `member`'s process group, taken while `member` runs (else
// nothing): the group keeps the leader's id from being given to another
// process, so the pidfd is the leader's. One that has ended already comes
// back as ended.
inline std::optional<StampedProcess> group_leader_of(const StampedProcess& member) {
    if (member.ended()) return std::nullopt;
    const pid_t group = ::getpgid(member.pid());
    if (group <= 0) return std::nullopt;
    // No start to read: the leader has ended and was reaped; 0 names no process.
    StampedProcess leader(group, start_ticks_of(group).value_or(0));
    if (::getpgid(member.pid()) != group || member.ended()) return std::nullopt;
    return leader;
}

}  // namespace norvane::platform::testing
