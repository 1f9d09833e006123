#include "src/platform/tcp_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "src/platform/testing/temp_home.hpp"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kUdpHeader =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
    "pointer drops\n";

// One row of a socket table: local endpoint, state, owner and inode.
std::string row(const std::string& local, const std::string& state, unsigned uid, unsigned inode) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + " 0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// A process folder whose descriptor 3 is the socket `inode`.
void process_with_socket(const fs::path& proc, int pid, unsigned inode, const std::string& exe) {
    fs::create_directories(proc / std::to_string(pid) / "fd");
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", proc / std::to_string(pid) / "fd" / "3");
    fs::create_symlink("/pipe-holder", proc / std::to_string(pid) / "fd" / "4");
    if (!exe.empty()) fs::create_symlink(exe, proc / std::to_string(pid) / "exe");
}

// The tables as the kernel writes them (port 7897 is 1ED9): who holds the
// port is told per socket, by account always and by process where the
// process can be looked into.
TEST(LocalPortHolders, NamesEachSocketOnThePortByItsProcessOrItsAccount) {
    TempDir tmp;
    const fs::path proc = tmp.path();
    write_file(proc / "net" / "tcp", std::string(kTcpHeader) +
                                         row("0100007F:1ED9", "0A", 1000, 111) +  // listening: holds it
                                         row("0100007F:1EDA", "0A", 1000, 112) +  // another port
                                         row("0100007F:1ED9", "01", 1000, 113));  // a connection from it
    write_file(proc / "net" / "tcp6",
               std::string(kTcpHeader) + row("00000000000000000000000000000000:1ED9", "0A", 1001, 222));
    write_file(proc / "net" / "udp", std::string(kUdpHeader) + row("00000000:1ED9", "07", 1002, 333));
    // No udp6 table: a system without IPv6.
    process_with_socket(proc, 40, 111, "/usr/bin/python3");
    // The process of inode 222 is another account's: no folder to look into.
    fs::create_directories(proc / "41");
    // A process whose executable is gone by now names itself by its short name.
    process_with_socket(proc, 42, 333, "");
    write_file(proc / "42" / "comm", "holderd\n");
    fs::create_directories(proc / "self");

    auto holders = local_port_holders(7897, proc);
    ASSERT_TRUE(holders) << holders.error().render();
    const std::vector<PortHolder> expected = {
        {1000, 40, "python3"},
        {1001, std::nullopt, ""},
        {1002, 42, "holderd"},
    };
    EXPECT_EQ(*holders, expected);

    auto none = local_port_holders(7000, proc);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(LocalPortHolders, AMissingIpv4TableIsAFailure) {
    TempDir tmp;
    auto holders = local_port_holders(7897, tmp.path());
    ASSERT_FALSE(holders);
    EXPECT_NE(holders.error().render().find("net/tcp"), std::string::npos) << holders.error().render();
}

// On the running system: a listener of this process is found as this process.
TEST(LocalPortHolders, FindsThisProcessListeningOnTheRealSystem) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    auto holders = local_port_holders(ntohs(addr.sin_port));
    ::close(fd);
    ASSERT_TRUE(holders) << holders.error().render();
    ASSERT_EQ(holders->size(), 1u);
    EXPECT_EQ(holders->front().uid, ::geteuid());
    EXPECT_EQ(holders->front().pid, ::getpid());
    EXPECT_EQ(holders->front().program, fs::read_symlink("/proc/self/exe").filename().string());
}

// Loopback endpoints as the tables give them.
TcpListenerRow endpoint_of(const sockaddr_in& addr) {
    TcpListenerRow row;
    std::memcpy(row.address.data(), &addr.sin_addr, 4);
    row.port = ntohs(addr.sin_port);
    return row;
}

TcpListenerRow local_end(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return endpoint_of(addr);
}

TcpListenerRow remote_end(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return endpoint_of(addr);
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The owner asked of the kernel for one socket is the owner the connection
// table lists, for real connections in every state this test can hold
// (open, half closed each way, ended by a reset, another account's when run
// as root) and for seeded changes of their endpoints, one end at a time, so
// that every query still names a port of this test's own.
TEST(TcpConnectionOwner, TheKernelsAnswerForOneSocketIsTheTablesAnswer) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    const TcpListenerRow server = local_end(listener);

    struct Pair {
        int client = -1;
        int accepted = -1;
        TcpListenerRow client_end, server_end;
        std::optional<std::uint32_t> expected;  // the client end's owner
    };
    std::vector<Pair> pairs;
    auto open_pair = [&] {
        Pair p;
        p.client = connect_to(server.port);
        p.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        p.client_end = local_end(p.client);
        p.server_end = local_end(p.accepted);
        p.expected = ::geteuid();
        return p;
    };
    for (int i = 0; i < 3; ++i) pairs.push_back(open_pair());
    {
        Pair p = open_pair();  // the client has said it is done
        ::shutdown(p.client, SHUT_WR);
        pairs.push_back(p);
    }
    {
        Pair p = open_pair();  // the server has said it is done
        ::shutdown(p.accepted, SHUT_WR);
        pairs.push_back(p);
    }
    {
        Pair p = open_pair();  // ended by a reset: no socket is left
        linger reset{1, 0};
        ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(p.client);
        p.client = -1;
        p.expected = std::nullopt;
        pairs.push_back(p);
    }
    {
        // Bound to the loopback device, which an exact lookup without one
        // passes over.
        Pair p;
        p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::setsockopt(p.client, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0) << std::strerror(errno);
        sockaddr_in to = addr;
        to.sin_port = htons(server.port);
        ASSERT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        p.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        p.client_end = local_end(p.client);
        p.server_end = local_end(p.accepted);
        p.expected = ::geteuid();
        pairs.push_back(p);
    }
    for (const Pair& p : pairs)
        ASSERT_TRUE(p.accepted >= 0 && p.client_end.port != 0 && p.server_end.port != 0);

    // Another account's connection, held until the test is done.
    pid_t other = -1;
    int release[2] = {-1, -1};
    if (::geteuid() == 0) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        other = ::fork();
        if (other == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            int fd = connect_to(server.port);
            // A listener that takes a connection only once it has data: the
            // connection stays a request of the listener meanwhile.
            int deferred = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int wait_for_data = 30;
            sockaddr_in own{};
            own.sin_family = AF_INET;
            own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t own_len = sizeof own;
            if (::setsockopt(deferred, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait_for_data, sizeof wait_for_data) != 0 ||
                ::bind(deferred, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 || ::listen(deferred, 4) != 0 ||
                ::getsockname(deferred, reinterpret_cast<sockaddr*>(&own), &own_len) != 0)
                ::_exit(102);
            [[maybe_unused]] auto w = ::write(ready[1], &own.sin_port, sizeof own.sin_port);
            char c;
            [[maybe_unused]] auto r = ::read(release[0], &c, 1);
            ::_exit(fd >= 0 ? 0 : 101);
        }
        ::close(ready[1]);
        ::close(release[0]);
        in_port_t deferred_port = 0;
        ASSERT_EQ(::read(ready[0], &deferred_port, sizeof deferred_port), sizeof deferred_port);
        ::close(ready[0]);
        {
            // The end of the other account's that has not been accepted yet,
            // as a client asks it before it sends.
            Pair p;
            p.client = connect_to(ntohs(deferred_port));
            ASSERT_GE(p.client, 0);
            p.server_end = local_end(p.client);
            p.client_end = remote_end(p.client);
            p.expected = 65534;
            p.accepted = ::dup(p.client);  // nothing to accept: a place holder to close
            pairs.push_back(p);
        }
        Pair p;
        p.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(p.accepted, 0);
        p.client_end = remote_end(p.accepted);
        p.server_end = local_end(p.accepted);
        p.expected = 65534;
        pairs.push_back(p);
    }

    // The client end's owner first, as the server asks it.
    for (const Pair& p : pairs) {
        auto asked = tcp_connection_owner(p.client_end, p.server_end);
        ASSERT_TRUE(asked) << asked.error().render();
        EXPECT_EQ(*asked, p.expected) << "client port " << p.client_end.port;
    }

    std::mt19937 random(20261227);
    auto mutate = [&](TcpListenerRow row) {
        switch (random() % 6) {
            case 0: row.port = static_cast<std::uint16_t>(row.port + 1); break;
            case 1: row.port = static_cast<std::uint16_t>(row.port - 1); break;
            case 2: row.port = 0; break;
            case 3: row.address = {}; break;  // 0.0.0.0
            case 4: row.address[3] = 2; break;  // 127.0.0.2
            default: row.port = pairs[random() % pairs.size()].client_end.port; break;
        }
        return row;
    };
    int agreed = 0;
    for (int round = 0; round < 160; ++round) {
        const Pair& p = pairs[random() % pairs.size()];
        TcpListenerRow from = p.client_end, to = p.server_end;
        switch (random() % 5) {
            case 0: break;
            case 1: std::swap(from, to); break;
            case 2: from = mutate(from); break;
            case 3: to = mutate(to); break;
            default: from = server; to = random() % 2 ? TcpListenerRow{} : mutate(p.client_end); break;
        }
        auto asked = tcp_connection_owner(from, to);
        auto listed = tcp_connection_owner_in_table(from, to);
        ASSERT_TRUE(asked && listed);
        EXPECT_EQ(*asked, *listed) << "round " << round << ": " << from.port << " -> " << to.port;
        agreed += *asked == *listed;
    }
    EXPECT_EQ(agreed, 160);

    if (other > 0) {
        ::close(release[1]);
        int status = 0;
        ::waitpid(other, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const Pair& p : pairs) {
        if (p.client >= 0) ::close(p.client);
        ::close(p.accepted);
    }
    ::close(listener);
}

}  // namespace
}  // namespace norvane::platform
