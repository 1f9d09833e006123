#pragma once
// The application's built-in settings, made on a thread of their own with a
// large stack before the shell is built.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "libs/shell/context.hpp"

namespace norvane::app {

inline constexpr std::string_view kProductName = "Norvane";
inline constexpr std::string_view kProductVersion = "2.5.10";
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Product name, version, identifier, the core executables, the link
// schemes, the windows' command grants and the embedded front-end.
shell::AppContext create_app_context();

// Why a body given to run_on_thread_with_stack did not finish.
struct ThreadFault {
    // False when the thread could not be created at all.
    bool started = false;
    std::string what;
};

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
std::expected<void, ThreadFault> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> body);

// create_app_context on its own thread with an 8 MiB stack.
std::expected<shell::AppContext, ThreadFault> create_app_context_on_thread();

}  // namespace norvane::app
