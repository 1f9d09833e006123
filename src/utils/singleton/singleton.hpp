#pragma once
// At most one instance of the application runs for one user and one home
// folder. The first instance holds an exclusive lock on
// home/"singleton-instance.lock" for the rest of its life, binds its embedded
// local server on 127.0.0.1, writes the server's port and a fresh instance
// token into home/"singleton-instance.json" and starts the server. A later
// start finds the lock taken and hands over to the running instance through
// that server (show the window, or import the link it was started with),
// then ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::singleton {

enum class SingletonOutcome : std::uint8_t {
    // This process is the first instance: it holds the lock and its
    // embedded server runs.
    Primary,
    // Another instance runs and has accepted the hand-over; this one ends.
    Secondary,
};

// How a second instance hands over. It waits for as long as the instance
// that holds the single-instance lock runs: one that is slow, or held still,
// takes the request late, and one that ends lets the lock go at once, upon
// which this start goes on as the first instance. Only a hand-over that
// failed (the running instance refused the request, the lock could not be
// used) ends the start with a failure.
struct HandOverPolicy {
    // After this long without the hand-over the start says once that it
    // goes on waiting, and why.
    std::chrono::steady_clock::duration notice_after = std::chrono::seconds(20);
    // Between two attempts, and between two looks at the lock and the record
    // while an answer is awaited.
    std::chrono::steady_clock::duration pause = std::chrono::milliseconds(50);
    // Bounds connecting to the running instance. The request is sent and
    // its answer awaited while the instance that took the connection still
    // holds the lock and its record still names the same server. A request
    // whose answer was lost may still have been carried out: the next one
    // carries the same hand-over id, so a link is imported once.
    std::chrono::steady_clock::duration request_limit = std::chrono::milliseconds(500);
};

struct SingletonOptions {
    HandOverPolicy policy;
    // The process's command line, the program first; the argument after it
    // decides what is handed over.
    std::vector<std::string> args;
    // Told once, after `notice_after`, that the start is still waiting for
    // the running instance and why (one line, outside text escaped).
    std::function<void(const std::string&)> on_waiting;
};

// The options of this process: the default policy, the process's command
// line, and the waiting note on stderr and in the log.
// NORVANE_HANDOVER_WAIT_MS, when set to a number of milliseconds, replaces
// the 20 seconds after which the note comes, and NORVANE_HANDOVER_CONNECT_MS
// the bound on connecting (slow desktops, tests).
SingletonOptions process_singleton_options();

// The hand-over request a second instance sends: "/commands/scheme?param=<the
// argument, form-urlencoded>" when the argument after the program is a
// "clash:" or "quorvel:" link, else "/commands/visible".
std::string handover_target(const std::vector<std::string>& args);

// Whether a failed start is the hand-over's refusal of the request itself
// (a link longer than it accepts): the running instance is healthy, and the
// second start ends at once with the reason, without a dialog.
bool is_handover_refusal(const Failure& failure);

// Takes the single-instance lock or hands over to the instance that holds
// it. A failure says why; it also leaves the lock released. A second call in
// a process that already holds the lock fails with "singleton lock is
// already initialized".
runtime::Task<Result<SingletonOutcome>> acquire_singleton_instance();
runtime::Task<Result<SingletonOutcome>> acquire_singleton_instance(SingletonOptions options);

}  // namespace norvane::singleton
