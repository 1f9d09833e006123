#pragma once
// Ending the program: the user's quit (configuration saved, core stopped in a
// controlled way, then the local server and the event loop), and the bounded
// best-effort clean-up when the loop ends without it (the desktop session
// ends). The run-event handler ties both to the shell's events.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/run_event.hpp"

namespace norvane::app {

struct ExitCleanupReport {
    // The controlled stop's failure with its causes; absent on success and
    // after a session-end clean-up.
    std::optional<std::string> failure;
    bool core_stopped = false;
    bool all_successful = false;
};

// What ending the program reaches elsewhere; tests bring their own.
struct QuitHooks {
    // Stops whatever core runs. Unset: no core manager runs a core, so
    // there is nothing to stop.
    std::function<runtime::Task<Status>()> stop_core;
    // Closes the controller streams the pages opened.
    std::function<void()> close_controller_streams;
    std::function<runtime::Task<void>()> save_all_configs;
    std::function<void()> shutdown_embedded_server;
    // Asks the shell to end its loop with the code.
    std::function<void(int code)> exit_app;
    // Refreshes or removes the hotkeys when the main window's focus changes
    // and hotkeys work only while it is focused; queued, returns at once.
    std::function<void(bool focused)> refresh_hotkeys_on_focus;
    // The session-end limits: the core stop, and the wait for its thread.
    std::chrono::milliseconds session_stop_limit{2000};
    std::chrono::milliseconds session_wait_limit{3000};
};
void set_quit_hooks(QuitHooks hooks);

runtime::Task<ExitCleanupReport> interactive_exit_cleanup();
// One quit at a time: a second request waits for the first and then finds
// the program exiting (or, after a cancelled quit, tries again).
runtime::Task<void> quit_app();
runtime::Task<ExitCleanupReport> session_ending_cleanup();

// The application restart uses the quit's clean-up without ending the loop:
// the core stopped in a controlled way and the controller streams closed,
// then the embedded server shut down and the process replaced by
// `restart_process`. When that fails the program ends with code 1, since
// its core and server are already gone.
void install_restart_hooks(std::function<Status()> restart_process);
// Runs session_ending_cleanup on a thread of its own, waiting at most the
// session wait limit.
Result<ExitCleanupReport> run_session_ending_cleanup();

// The shell's run events: exit requests, the main window's close and focus,
// readiness and the final exit.
void handle_run_event(shell::App& app, shell::RunEvent& event);

}  // namespace norvane::app
