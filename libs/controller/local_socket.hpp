#pragma once
// The client end of the core's local controller socket.

#include <chrono>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::controller {

// How long to wait before trying a busy socket again.
inline constexpr std::chrono::milliseconds kBusySocketRetry{50};

// Connects to the Unix socket at `path` and returns the connected descriptor
// (non-blocking, close-on-exec). A socket whose backlog is full is tried again
// every kBusySocketRetry until `deadline`. The peer must run as this user or
// as root (a core started by the privileged service); any other peer is
// refused before anything is sent.
runtime::Task<Result<int>> connect_local_socket(std::string path,
                                                std::chrono::steady_clock::time_point deadline);

// The peer check alone, on a connected Unix socket.
Status check_socket_peer(int fd);

}  // namespace norvane::controller
