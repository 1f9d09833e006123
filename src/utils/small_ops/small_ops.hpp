#pragma once
// Small operations several parts of the application share: opening a file
// or folder the way the desktop does, and turning a listener probe's outcome
// into a result for the port settings.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "libs/runtime/failure.hpp"

namespace norvane::small_ops {

// Opens a folder in the file manager, or a file with the program the user
// chose for it. A path that does not exist fails with the system's
// "no such file" error; so does a desktop without an opener.
Status open_with_shell(std::filesystem::path path);

// The outcome of probing one listener address.
struct ListenerAvailable {};
struct ListenerConflict {
    // The transport that is taken ("tcp", "udp", ...).
    std::string transport;
};
struct ListenerInvalid {
    std::string message;
};
struct ListenerIndeterminate {
    std::string message;
};
using ListenerProbeOutcome =
    std::variant<ListenerAvailable, ListenerConflict, ListenerInvalid, ListenerIndeterminate>;

// Available: success without a conflict; a conflict: success carrying the
// taken transport; invalid or indeterminate: a failure with the message.
Result<std::optional<std::string>> listener_status_to_result(const ListenerProbeOutcome& outcome);

}  // namespace norvane::small_ops
