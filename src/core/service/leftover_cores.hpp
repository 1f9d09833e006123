#pragma once
// A core that an earlier run of this installation started and left running
// when that run ended without stopping it (killed outright, with a core that
// ignores the SIGTERM the system then sends it, or that waits for a helper
// nobody asked to end). It holds the mixed port and the controller socket,
// so the next start ends it as a stop ends a core. Only such a core: it is
// told by what the system shows of it, which no other account can fake for
// this one, and anything else stays for the start's refusal.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "src/platform/held_process.hpp"
#include "src/platform/process.hpp"

namespace norvane::service {

// The variable the program puts into the environment of every core it
// starts: its own process stamp and the program image's own mark ("<pid>
// <start> <boot id> <image>"), by which a later run tells a core whose
// program has ended. A restart in place keeps the process, and with it the
// stamp, but runs a new image with a new mark: a core the image before left
// is told by its mark.
inline constexpr std::string_view kCoreProgramVariable = "NORVANE_CORE_PROGRAM";

// This program's stamp and image mark as that variable's value; nothing
// when the system does not tell them.
std::optional<std::string> core_program_stamp();

// What a core of this installation's own runs is: a process of this account
// alone, running one of this installation's core executables (the very
// files, not ones of the same name), whose command line names this data
// folder with its one "-d".
struct OwnCoreIdentity {
    uid_t uid = 0;
    std::filesystem::path home;
    std::vector<platform::FileIdentity> executables;

    // This account, the application home folder and the core executables
    // beside the program that are there.
    static Result<OwnCoreIdentity> current();
};

struct LeftoverCore {
    platform::HeldProcess process;
    // The run that started it, as its environment names it.
    platform::ProcessStamp program;
};

// The cores of `identity` whose program, as their environment names it, has
// ended. Each was found running after everything was read of it.
std::vector<LeftoverCore> find_leftover_cores(const OwnCoreIdentity& identity);

struct LeftoverEnd {
    // It was still running when `wait` had passed after SIGTERM, and was killed.
    bool killed = false;
    // It has ended (after SIGKILL it is given a moment more).
    bool ended = false;
    // Processes of its group that were asked to end with it.
    std::size_t group_members = 0;
};

// Ends it as a stop ends a core: SIGTERM to it and to the processes of its
// process group, `wait` for its end, then SIGKILL to it; what is left of its
// group is killed once it has ended, and given a moment to be gone. Every signal goes through a pidfd
// taken while its process was seen to belong to the core's group with the
// core running, so none reaches a process that was given a reused id.
// Blocks for up to `wait` and a moment: from a task, call it through
// run_blocking.
LeftoverEnd end_leftover_core(const LeftoverCore& core, std::chrono::steady_clock::duration wait);

}  // namespace norvane::service
