#pragma once
// The program from its entry to the shell's event loop.

#include "libs/shell/app.hpp"
#include "libs/shell/gtk/gtk_backend.hpp"

namespace norvane::app {

// Builds the task runtime, registers it and runs `run` on the calling (main)
// thread; returns the process exit code: 0 after handing over to a running
// instance or a normal end, 1 after a start-up failure or a failed shell
// build, 101 after a fatal error before the loop.
int program_main();

// The run sequence on the main thread; returns the exit code.
int run();

// Handles the events of the shell's loop (main thread).
void handle_run_event(shell::App& app, shell::RunEvent& event);

// The desktop shell's options for this run; NORVANE_WEBVIEW_CONSOLE=1 sends
// the pages' console output to the log.
shell::GtkBackendOptions desktop_shell_options();

}  // namespace norvane::app
