#include "src/platform/tcp_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace norvane::platform
