#pragma once
// Restarting the whole application in place: the configuration documents
// are saved, the core is stopped in a controlled way, the embedded server is
// shut down and the process is replaced. When the core cannot be stopped the
// restart is cancelled and the web view is told why.

#include <functional>
#include <optional>
#include <string>

#include "libs/runtime/runtime.hpp"

namespace norvane::feat {

struct ExitCleanup {
    bool succeeded = false;
    bool may_continue = false;
    // The failed stop with its causes.
    std::optional<std::string> failure;
};

// What the restart needs of the quit path and the application shell. Until
// they are installed the cleanup fails, so nothing restarts half-way.
struct RestartHooks {
    std::function<runtime::Task<ExitCleanup>()> interactive_exit_cleanup;
    std::function<void()> shutdown_embedded_server;
    // Replaces the process; does not return when it works.
    std::function<void()> restart_process;
};
void set_restart_hooks(RestartHooks hooks);

runtime::Task<void> restart_application();

}  // namespace norvane::feat
