#pragma once
// At most one instance of the application runs for one user and one home
// folder. The first instance holds an exclusive lock on
// home/"singleton-instance.lock" for the rest of its life; a later start
// finds the lock taken and ends, leaving the first instance running.

#include <cstdint>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::singleton {

enum class SingletonOutcome : std::uint8_t {
    // This process is the first instance and holds the lock until it ends.
    Primary,
    // Another instance holds the lock; this one should end.
    Secondary,
};

// Creates the home folder when missing (private to the user), opens or
// creates the lock file (an ordinary, single-link file of the current user,
// mode 0600) and tries to lock it without waiting. A failure says why; a
// second call in a process that already holds the lock fails as well.
runtime::Task<Result<SingletonOutcome>> acquire_singleton_instance();

}  // namespace norvane::singleton
