#pragma once
// Who is at the other end of a TCP connection on the loopback address: the
// local account that owns that end's socket. All loopback ends share one
// address, so the address says nothing of it.

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "libs/runtime/failure.hpp"

namespace norvane::server {

// The owner as the system's connection table lists it; nothing when the
// table lists no such connection (or the ends are not IPv4).
Result<std::optional<uid_t>> other_end_owner(const boost::asio::ip::tcp::socket& socket);

}  // namespace norvane::server
