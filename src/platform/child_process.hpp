#pragma once
// A long-running child program whose output and end the caller follows: the
// form the core runs in as a sidecar. The child gets a process group of its
// own (a signal reaches whatever it started, and so does its own end); a
// child that leaves that group (into the program's own, or another) is
// still reached itself, through its pidfd. It is started from an argument
// list, never a shell. When this process dies
// without ending it, the child gets SIGTERM (PR_SET_PDEATHSIG), so that even
// then it may take down what it set up; one that ignores it runs on.
// One watcher thread per child reads its output line by line and notices its
// end through a pidfd; it also kills the group when an asked end runs out of
// time, whether anybody still waits for it or not.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

struct ChildCommand {
    // Used as given: no PATH lookup.
    std::filesystem::path program;
    std::vector<std::string> args;
    // Set on top of the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
};

enum class ChildStream : std::uint8_t { Stdout, Stderr };

struct ChildExit {
    std::optional<int> code;
    std::optional<int> signal;
};

// Called on the watcher thread: keep them short and never wait on the child.
struct ChildEvents {
    // One line without its line end (a last line without one is delivered too).
    std::function<void(ChildStream, std::string_view)> on_line;
    // Once, after every line, when the child has been reaped.
    std::function<void(ChildExit)> on_exit;
};

class ChildProcess {
public:
    // Starts the program; fails when it cannot be executed (the text then
    // carries the operating system's reason).
    static Result<std::shared_ptr<ChildProcess>> spawn(const ChildCommand& command, ChildEvents events);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Asks the child to end: SIGTERM to its process group now (and to the
    // child itself once, should it have left the group), and SIGKILL to the
    // group and the child once `grace` has passed while the child still
    // runs. Succeeds at once for a child that has already ended.
    Status terminate(std::chrono::steady_clock::duration grace);
    // SIGKILL to the child's process group and the child. Succeeds at once
    // for a child that has already ended.
    Status kill();
    // The child has ended and was reaped: nothing is signalled any more.
    bool exited() const;

    // What the child's watcher shares with the handle.
    struct Shared;

private:
    ChildProcess(pid_t pid, std::shared_ptr<Shared> shared) : pid_(pid), shared_(std::move(shared)) {}

    pid_t pid_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace norvane::platform
