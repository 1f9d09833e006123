#include "src/platform/tcp_table.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "src/platform/unique_fd.hpp"

namespace norvane::platform {

namespace {

constexpr std::string_view kListenState = "0A";
constexpr std::size_t kRowFields = 10;  // up to the socket's inode
// The state the kernel gives a request socket of its own (TCP_NEW_SYN_RECV).
constexpr std::uint8_t kNewSynRecv = 12;

bool parse_hex(std::string_view text, std::uint32_t& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// "0100007F:1ECD": the address as 32-bit words in host order, then the port.
bool parse_endpoint(std::string_view text, bool ipv6, TcpListenerRow& row) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view addr = text.substr(0, colon);
    std::uint32_t port = 0;
    if (!parse_hex(text.substr(colon + 1), port) || port > 0xFFFF) return false;
    std::size_t words = ipv6 ? 4 : 1;
    if (addr.size() != words * 8) return false;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (!parse_hex(addr.substr(w * 8, 8), word)) return false;
        // The kernel prints each word as a host-order (little-endian) number.
        for (int b = 0; b < 4; ++b)
            row.address[w * 4 + b] = static_cast<std::uint8_t>((word >> (8 * b)) & 0xFF);
    }
    row.port = static_cast<std::uint16_t>(port);
    return true;
}

Result<std::string> read_table(const char* path) {
    std::FILE* file = std::fopen(path, "re");
    if (!file) return fail(Failure::from_errno(errno).context(fmt::format("failed to read {}", path)));
    std::string text;
    char buffer[64 * 1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) return fail(Failure(fmt::format("failed to read {}", path)));
    return text;
}

// Calls `row` with the first ten fields of every line after the header:
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
// (the UDP tables have the same columns).
template <class Row>
void for_each_row(const std::string& text, Row row) {
    std::size_t pos = text.find('\n');  // the header line
    while (pos != std::string::npos && pos + 1 < text.size()) {
        std::size_t start = pos + 1;
        pos = text.find('\n', start);
        std::string_view line(text.data() + start, (pos == std::string::npos ? text.size() : pos) - start);
        std::string_view fields[kRowFields];
        std::size_t count = 0;
        std::size_t i = 0;
        while (count < kRowFields && i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            std::size_t end = line.find(' ', i);
            if (end == std::string_view::npos) end = line.size();
            if (end > i) fields[count++] = line.substr(i, end - i);
            i = end;
        }
        if (!row(fields, count)) return;
    }
}

template <class T>
bool parse_decimal(std::string_view text, T& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// The executable's file name ("python3"), else the kernel's short name of
// the process; empty when neither can be read.
std::string program_name(const std::filesystem::path& process) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink(process / "exe", ec);
    if (!ec && !exe.filename().empty()) {
        std::string name = exe.filename().string();
        constexpr std::string_view kDeleted = " (deleted)";
        if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
        return name;
    }
    std::ifstream comm(process / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The process of each socket inode that some process of `proc_root` holds
// open and this account may look into; the others are left out.
std::map<std::uint64_t, pid_t> socket_processes(const std::filesystem::path& proc_root,
                                                std::map<std::uint64_t, pid_t> wanted) {
    namespace fs = std::filesystem;
    std::map<std::uint64_t, pid_t> found;
    std::error_code ec;
    fs::directory_iterator processes(proc_root, ec);
    if (ec) return found;
    for (const auto& process : processes) {
        pid_t pid = 0;
        if (!parse_decimal(process.path().filename().native(), pid) || pid <= 0) continue;
        // Another account's process cannot be looked into: it is skipped.
        fs::directory_iterator fds(process.path() / "fd", ec);
        if (ec) continue;
        for (const auto& fd : fds) {
            std::error_code link_ec;
            std::string target = fs::read_symlink(fd.path(), link_ec).native();
            constexpr std::string_view kSocket = "socket:[";
            if (link_ec || !target.starts_with(kSocket) || !target.ends_with(']')) continue;
            std::uint64_t inode = 0;
            if (!parse_decimal(
                    std::string_view(target).substr(kSocket.size(), target.size() - kSocket.size() - 1),
                    inode))
                continue;
            if (wanted.erase(inode) > 0) found[inode] = pid;
        }
        if (wanted.empty()) break;
    }
    return found;
}

}  // namespace

Result<std::vector<TcpListenerRow>> read_tcp_listeners(bool ipv6) {
    const char* path = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    auto text = read_table(path);
    if (!text) {
        if (ipv6 && text.error().code() == std::errc::no_such_file_or_directory)
            return std::vector<TcpListenerRow>{};
        return std::unexpected(std::move(text.error()));
    }
    std::vector<TcpListenerRow> rows;
    bool malformed = false;
    for_each_row(*text, [&](const std::string_view* fields, std::size_t count) {
        if (count < 4 || fields[3] != kListenState) return true;
        TcpListenerRow row;
        if (!parse_endpoint(fields[1], ipv6, row)) {
            malformed = true;
            return false;
        }
        rows.push_back(row);
        return true;
    });
    if (malformed) return fail(fmt::format("malformed line in {}", path));
    return rows;
}

Result<std::optional<std::uint32_t>> tcp_connection_owner_in_table(const TcpListenerRow& from,
                                                                   const TcpListenerRow& to) {
    auto text = read_table("/proc/net/tcp");
    if (!text) return std::unexpected(std::move(text.error()));
    std::optional<std::uint32_t> owner;
    for_each_row(*text, [&](const std::string_view* fields, std::size_t count) {
        TcpListenerRow local, remote;
        if (count < 8 || !parse_endpoint(fields[1], false, local) ||
            !parse_endpoint(fields[2], false, remote))
            return true;
        if (local.port != from.port || remote.port != to.port || local.address != from.address ||
            remote.address != to.address)
            return true;
        std::uint32_t uid = 0;
        auto [ptr, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec == std::errc() && ptr == fields[7].data() + fields[7].size()) owner = uid;
        return false;
    });
    return owner;
}

namespace {

// The kernel's socket diagnostics name the owner of an established socket
// exactly; anything else they say is left to the table.
using DiagReply = std::optional<std::uint32_t>;

void fill_sockid(inet_diag_sockid& id, const TcpListenerRow& from, const TcpListenerRow& to) {
    id.idiag_sport = htons(from.port);
    id.idiag_dport = htons(to.port);
    std::memcpy(&id.idiag_src[0], from.address.data(), 4);
    std::memcpy(&id.idiag_dst[0], to.address.data(), 4);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

// One exact lookup by the connection's four values: the kernel finds the
// socket by its hash instead of listing every socket of the machine, which
// is what the connection table costs (tens of milliseconds of kernel time
// per read once thousands of sockets wait out their close).
DiagReply ask_socket_diag(const TcpListenerRow& from, const TcpListenerRow& to) {
    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    const int fd = diag.get();
    if (fd < 0) return std::nullopt;
    // The kernel answers within the send; the timeout only keeps a kernel
    // that never answers from holding the caller.
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    fill_sockid(message.request.id, from, to);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
    // Only the kernel's answer counts.
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr)) || sender.nl_family != AF_NETLINK || sender.nl_pid != 0)
        return std::nullopt;
    auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
    if (!NLMSG_OK(reply, static_cast<unsigned>(got)) || reply->nlmsg_seq != 1) return std::nullopt;
    // "No such socket" is also what a kernel without the TCP handler says,
    // and what the lookup says of a socket bound to a device.
    if (reply->nlmsg_type == NLMSG_ERROR) return std::nullopt;
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    // Where no connection has these four values, the lookup goes on to a
    // listener on the first endpoint, which is no answer for a connection.
    inet_diag_sockid wanted{};
    fill_sockid(wanted, from, to);
    if (found->idiag_family != AF_INET || found->id.idiag_sport != wanted.idiag_sport ||
        found->id.idiag_dport != wanted.idiag_dport || found->id.idiag_src[0] != wanted.idiag_src[0] ||
        found->id.idiag_dst[0] != wanted.idiag_dst[0])
        return std::nullopt;
    // A connection not yet accepted is a request of its listener, which the
    // diagnostics give as no one's (uid 0); the table names the listener's
    // account.
    if (found->idiag_state == TCP_SYN_RECV || found->idiag_state == kNewSynRecv) return std::nullopt;
    return found->idiag_uid;
}

}  // namespace

Result<std::optional<std::uint32_t>> tcp_connection_owner(const TcpListenerRow& from,
                                                          const TcpListenerRow& to) {
    if (auto uid = ask_socket_diag(from, to)) return std::optional<std::uint32_t>(*uid);
    return tcp_connection_owner_in_table(from, to);
}

Result<std::vector<PortHolder>> local_port_holders(std::uint16_t port,
                                                   const std::filesystem::path& proc_root) {
    struct Table {
        const char* name;
        bool ipv6;
        bool tcp;
    };
    struct Socket {
        std::uint32_t uid = 0;
        std::uint64_t inode = 0;
    };
    std::vector<Socket> sockets;
    for (const Table& table : {Table{"net/tcp", false, true}, Table{"net/tcp6", true, true},
                               Table{"net/udp", false, false}, Table{"net/udp6", true, false}}) {
        const std::string path = (proc_root / table.name).string();
        auto text = read_table(path.c_str());
        if (!text) {
            // A system without IPv6 has no such tables.
            if (table.ipv6 && text.error().code() == std::errc::no_such_file_or_directory) continue;
            return std::unexpected(std::move(text.error()));
        }
        for_each_row(*text, [&](const std::string_view* fields, std::size_t count) {
            TcpListenerRow local;
            if (count < kRowFields || !parse_endpoint(fields[1], table.ipv6, local) || local.port != port)
                return true;
            // A TCP socket holds the port while it listens; a UDP one while it is bound.
            if (table.tcp && fields[3] != kListenState) return true;
            Socket socket;
            if (!parse_decimal(fields[7], socket.uid)) return true;
            if (!parse_decimal(fields[9], socket.inode)) socket.inode = 0;
            sockets.push_back(socket);
            return true;
        });
    }
    std::map<std::uint64_t, pid_t> wanted;
    for (const Socket& socket : sockets)
        if (socket.inode != 0) wanted.emplace(socket.inode, 0);
    const std::map<std::uint64_t, pid_t> found = socket_processes(proc_root, std::move(wanted));
    std::vector<PortHolder> holders;
    for (const Socket& socket : sockets) {
        PortHolder holder;
        holder.uid = socket.uid;
        if (auto it = found.find(socket.inode); it != found.end()) {
            holder.pid = it->second;
            holder.program = program_name(proc_root / std::to_string(it->second));
        }
        holders.push_back(std::move(holder));
    }
    return holders;
}

}  // namespace norvane::platform
