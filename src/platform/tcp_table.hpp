#pragma once
// The system's table of listening TCP endpoints (the IP helper's listener
// table on Windows): on Linux the LISTEN rows of /proc/net/tcp and
// /proc/net/tcp6.

#include <array>
#include <cstdint>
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

}  // namespace norvane::platform
