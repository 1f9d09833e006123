#pragma once
// Test aid: a loopback TCP port that was free a moment ago, for a stand-in
// core's mixed port. Tests that start cores side by side must not all use
// the default port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace norvane::platform::testing {

// True when a listener could bind `port` on 127.0.0.1 just now.
inline bool loopback_port_is_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

// Drawn below the system's range for automatic ports (32768 and up by
// default), so that no outgoing connection and no other test's bind to port
// 0 can take it between this check and the test's own bind.
inline std::uint16_t free_loopback_port() {
    thread_local std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<unsigned> range(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto port = static_cast<std::uint16_t>(range(draw));
        if (loopback_port_is_free(port)) return port;
    }
    return 0;
}

}  // namespace norvane::platform::testing
