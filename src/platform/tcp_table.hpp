#pragma once
// The system's table of listening TCP endpoints (the IP helper's listener
// table on Windows): on Linux the LISTEN rows of /proc/net/tcp and
// /proc/net/tcp6.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
// it), or nothing when the system holds no such connection. Asked of the
// kernel for that one socket; read from the table wherever the kernel gives
// no exact answer.
Result<std::optional<std::uint32_t>> tcp_connection_owner(const TcpListenerRow& from,
                                                          const TcpListenerRow& to);

// The same answer read from the connection table (/proc/net/tcp) alone.
Result<std::optional<std::uint32_t>> tcp_connection_owner_in_table(const TcpListenerRow& from,
                                                                   const TcpListenerRow& to);

// A process holding a local port: the account that owns the socket always
// (the socket tables list it), the process and its program where this
// account may look into the process (its own processes; all as root).
struct PortHolder {
    std::uint32_t uid = 0;
    std::optional<pid_t> pid;
    // The file name of the process's executable; empty without a pid.
    std::string program;
    friend bool operator==(const PortHolder&, const PortHolder&) = default;
};

// Who holds `port` on any local address of either family: TCP listeners
// and bound UDP sockets, one entry per socket, in table order. The tables
// and the processes are read under `proc_root` ("/proc" on a running system).
Result<std::vector<PortHolder>> local_port_holders(std::uint16_t port,
                                                   const std::filesystem::path& proc_root = "/proc");

}  // namespace norvane::platform
