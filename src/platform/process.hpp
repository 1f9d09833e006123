#pragma once
// Starting other programs: never through a shell, arguments passed as a list,
// no terminal attached (standard input reads nothing).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

struct ProcessCommand {
    // A bare name is looked up on PATH; a name with a slash is used as given.
    std::string program;
    std::vector<std::string> args;
    // Empty: the caller's current folder.
    std::filesystem::path working_dir;
};

struct ProcessOutput {
    // The exit status when the program exited normally.
    int exit_code = -1;
    // The signal that ended the program, 0 when it exited normally.
    int term_signal = 0;
    std::string stdout_text;
    std::string stderr_text;

    bool success() const { return term_signal == 0 && exit_code == 0; }
};

// Runs the command to its end and collects its standard output and error.
// Blocks the calling thread: from a task, call it through run_blocking.
// Fails only when the program cannot be started or waited for; a program
// that exits with a failure code is a successful run.
Result<ProcessOutput> run_process(const ProcessCommand& command);

struct BoundedRun {
    // Present when the program exited with a code; absent when a signal ended it.
    std::optional<int> exit_code;
    std::string stdout_text;
    std::string stderr_text;
    // The time limit passed and the program was killed.
    bool timed_out = false;
};

// Like run_process, but bounded in time: a program that does not finish
// within `limit` is killed, so that a hung program cannot hold up its caller.
// It runs in a process group of its own under a leader of ours, and the run
// is over once its output has reached its end and it has ended: what is
// still in the group (holding the output, say) is killed with it at the
// limit and ends with this program (its orderly end or a kill). What it
// started and left running with its output elsewhere is left running.
// Blocks the calling thread: from a task, call it through run_blocking.
// Fails when the program cannot be started ("failed to start ...") or waited for.
// With `output_limit`, each stream keeps only its last lines, at most that
// many bytes, however much the program writes.
Result<BoundedRun> run_bounded_process(const ProcessCommand& command,
                                       std::chrono::steady_clock::duration limit,
                                       std::optional<std::size_t> output_limit = std::nullopt);

struct OwnProcessRun {
    // Present when the program exited with a code; absent when a signal ended it.
    std::optional<int> exit_code;
    // The time limit passed and the program was killed.
    bool timed_out = false;
};

// Runs the command with its standard streams on /dev/null and waits for its
// own process alone: the run is over once that process has ended, and what
// it started (in the background, in a session of its own, as a daemon) is
// left running, then and when this program ends. Only a program whose own
// process still runs at `limit`, or when this program ends however it ends,
// is killed, with what is still in its process group.
// Blocks the calling thread: from a task, call it through run_blocking.
// Fails when the program cannot be started ("failed to start ...") or waited for.
Result<OwnProcessRun> run_bounded_own_process(const ProcessCommand& command,
                                              std::chrono::steady_clock::duration limit);

// Starts the command in a session of its own, with its standard streams on
// /dev/null, and does not wait for it; it is reaped in the background when it
// ends. Returns its process id.
Result<pid_t> spawn_detached(const ProcessCommand& command);

// Whether a process with this id exists now: one of another account counts,
// and so does one that has ended but was not yet waited for.
bool process_exists(pid_t pid);

// A process told apart from a later one that is given the same id: its id,
// the moment it started (clock ticks after boot) and the boot it runs in.
// Rendered as one line, "<pid> <start> <boot id>", for a file that names its
// writer.
struct ProcessStamp {
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::string boot_id;

    friend bool operator==(const ProcessStamp&, const ProcessStamp&) = default;
};

// This process's stamp; fails when the system does not tell.
Result<ProcessStamp> this_process_stamp();
std::string render_process_stamp(const ProcessStamp& stamp);
// Nothing for a text that is not one rendered stamp.
std::optional<ProcessStamp> parse_process_stamp(std::string_view text);

// True only when the stamped process is known to have ended: no process has
// its id, the one that has it started at another moment or in another boot,
// or it is that process, ended and not yet collected by its parent. A
// process that cannot be looked at counts as running.
bool process_stamp_ended(const ProcessStamp& stamp);

}  // namespace norvane::platform
