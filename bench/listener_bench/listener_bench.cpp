// Probe of one specific TCP address (bind, listen, read of the listener
// table, close) with 20,000 listening sockets open, against one read of the
// IPv4 listener table, which is what the probe's cost grows with.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "src/core/listener/probe.hpp"
#include "src/platform/tcp_table.hpp"

namespace {

using namespace norvane;
using Clock = std::chrono::steady_clock;

constexpr int kSockets = 20000;
constexpr int kRounds = 15;
// A loopback address of its own, so the bench's ports do not crowd
// 127.0.0.1 for programs running beside it.
constexpr const char* kAddress = "127.77.0.1";

int listen_socket(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, kAddress, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t wanted = kSockets + 256;
    if (limit.rlim_cur < wanted) {
        // Raising the hard limit needs the privilege; without it the soft
        // limit goes as far as the hard one allows.
        rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    // Half of the sockets are held by a child process, so the table holds
    // all of them whatever one process's descriptor limit allows.
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        std::vector<int> held;
        for (int i = 0; i < kSockets / 2; ++i) {
            int fd = listen_socket(0);
            if (fd < 0) break;
            held.push_back(fd);
        }
        char count_ok = held.size() == kSockets / 2 ? 1 : 0;
        (void)!::write(ready[1], &count_ok, 1);
        char byte;
        (void)!::read(release[0], &byte, 1);  // until the parent closes it
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char child_ok = 0;
    if (child < 0 || ::read(ready[0], &child_ok, 1) != 1 || !child_ok) {
        std::fprintf(stderr, "the helper process could not open its sockets\n");
        return 1;
    }

    std::vector<int> sockets;
    sockets.reserve(kSockets - kSockets / 2);
    while (static_cast<int>(sockets.size()) < kSockets - kSockets / 2) {
        int fd = listen_socket(0);
        if (fd < 0) {
            std::fprintf(stderr, "only %zu sockets could be opened\n", sockets.size());
            return 1;
        }
        sockets.push_back(fd);
    }

    // A free port for the probe.
    int spare = listen_socket(0);
    std::uint16_t probe_port = port_of(spare);
    ::close(spare);
    listener::ListenerEntry entry{"listener", probe_port, listener::IpAddress::parse(kAddress).value(),
                                  listener::ListenerTransport::Tcp};

    std::vector<double> table_ms;
    std::vector<double> probe_ms;
    std::size_t rows = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = Clock::now();
        auto table = platform::read_tcp_listeners(false);
        auto t1 = Clock::now();
        auto outcome = listener::probe_listener_addresses({entry});
        auto t2 = Clock::now();
        if (!table || !std::holds_alternative<listener::ProbeAvailable>(outcome)) {
            std::fprintf(stderr, "probe failed: %s\n", listener::outcome_json(outcome).c_str());
            return 1;
        }
        rows = table->size();
        table_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        probe_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    for (int fd : sockets) ::close(fd);
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);

    double table = median_ms(table_ms);
    double probe = median_ms(probe_ms);
    fmt::print("bench listener_probe listening_sockets {} count\n", rows);
    fmt::print("bench listener_probe table_read {:.3f} ms\n", table);
    fmt::print("bench listener_probe probe {:.3f} ms\n", probe);
    fmt::print("ratio probe {:.3f} target 2.0\n", probe / table);
    return 0;
}
