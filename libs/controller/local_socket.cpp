/*
 * Opens a stream connection to a Unix socket path and hands back the descriptor only after the
 * kernel's record of the peer passes the user check. Each attempt uses a fresh socket, closed on
 * every failing path, so on success the caller owns the one descriptor left. A full backlog is the
 * only connect error that leads to a wait and another attempt; an interrupted call is repeated at
 * once and other errors end the task.
 */
#include "libs/controller/local_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace norvane::controller {

Status check_socket_peer(int fd) {
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        return fail(
            Failure::from_errno(errno).context("failed to read the credentials of the socket's peer"));
    }
    uid_t self = ::geteuid();
    if (peer.uid == self || peer.uid == 0) return {};
    return fail(
        fmt::format("the socket's peer runs as user {}, not as this user ({}) or root", peer.uid, self));
}

runtime::Task<Result<int>> connect_local_socket(std::string path,
                                                std::chrono::steady_clock::time_point deadline) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero needs a byte of its own: with the 108-byte sun_path of Linux, 107 bytes
    // fit and 108 are refused. The zeroed addr supplies that zero after the copy.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        co_return fail(fmt::format("socket path of {} bytes does not fit ({} at most)", path.size(),
                                   sizeof(addr.sun_path) - 1));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    while (true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) co_return fail(Failure::from_errno(errno));
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            if (auto peer = check_socket_peer(fd); !peer) {
                ::close(fd);
                co_return fail(std::move(peer.error()));
            }
            co_return fd;
        }
        // close may overwrite errno, so the value is saved first.
        int err = errno;
        ::close(fd);
        // A full backlog: every connection slot of the server is in use.
        if (err != EAGAIN) co_return fail(Failure::from_errno(err));
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return fail(Failure::from_errno(err).context("the socket stayed busy"));
        // With 20 ms left the wait is 20 ms, not 50, and one last attempt follows.
        co_await runtime::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kBusySocketRetry, deadline - now));
    }
}

}  // namespace norvane::controller
