#pragma once
// The system's table of listening TCP endpoints (the IP helper's listener
// table on Windows): on Linux the LISTEN rows of /proc/net/tcp and
// /proc/net/tcp6.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

struct TcpListenerRow {
    // IPv4 in the first four bytes.
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
};

// The listening endpoints of one family. A missing IPv6 table (IPv6 off)
// is an empty list.
Result<std::vector<TcpListenerRow>> read_tcp_listeners(bool ipv6);

// The user that owns the socket of the IPv4 connection from `from` to `to`
// (the owning process's account, as the system's connection table lists
// it), or nothing when the table holds no such connection.
Result<std::optional<std::uint32_t>> tcp_connection_owner(const TcpListenerRow& from,
                                                          const TcpListenerRow& to);

}  // namespace norvane::platform
