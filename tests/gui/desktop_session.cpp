/*
 * Gives desktop tests their surroundings (an X server, a session bus, folders, a subscription
 * server) and looks at the program from outside, through files, shell commands and sockets. The
 * constructors leave their results in members, and a display or bus that did not come up shows
 * there as an empty display or a false started(). A tray test chains the calls: the bus address
 * goes into the program's environment, wait_for_tray_item gives the name and path that
 * session_call needs, and menu_item_id searches the layout text it returns.
 */
#include "tests/gui/desktop_session.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "src/platform/testing/free_port.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {

using namespace std::chrono_literals;

OwnXServer::OwnXServer(const std::filesystem::path& dir, const std::string& screen)
    : server_("/usr/bin/Xvfb", {}, dir / "xvfb.out", dir / "xvfb.err",
              {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}),
      out_(dir / "xvfb.out") {
    // With -displayfd 1 the server writes its number and a newline to standard output, here
    // xvfb.out. Waiting for the newline keeps a half-written number from being read.
    wait_until([&] { return read_file(out_).find('\n') != std::string::npos; }, 30s);
    const std::string text = read_file(out_);
    // "99\n" gives ":99"; after a timeout without a newline the display stays empty.
    if (const auto end = text.find('\n'); end != std::string::npos) display_ = ":" + text.substr(0, end);
}

std::uint16_t write_own_mixed_port(const std::filesystem::path& app_home) {
    namespace fs = std::filesystem;
    fs::create_directories(app_home);
    // Private, as the program keeps its own folder and files.
    fs::permissions(app_home, fs::perms::owner_all, fs::perm_options::replace);
    const std::uint16_t port = platform::testing::free_loopback_port();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its permissions change.
    std::ofstream(app_home / "config.yaml") << "mixed-port: " << port << "\n";
    fs::permissions(app_home / "config.yaml", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    return port;
}

ProgramHome::ProgramHome() {
    std::filesystem::create_directories(tmp.path() / "run");
    std::filesystem::permissions(tmp.path() / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    write_own_mixed_port(app_home());
}

std::map<std::string, std::optional<std::string>> ProgramHome::env(
    std::map<std::string, std::optional<std::string>> extra) const {
    // emplace leaves an existing key alone, so a caller's own value in `extra` wins over these
    // defaults.
    extra.emplace("XDG_DATA_HOME", (path() / "data").string());
    extra.emplace("XDG_CONFIG_HOME", (path() / "config").string());
    extra.emplace("XDG_RUNTIME_DIR", (path() / "run").string());
    return extra;
}

PrivateSessionBus::PrivateSessionBus() {
    // What the bus starts on demand (the toolkit's accessibility bus) reads
    // its settings from memory, never from the account's own dconf files.
    auto [status, out] =
        run_command("GSETTINGS_BACKEND=memory dbus-daemon --session --fork --print-address=1 --print-pid=1");
    output = out;
    // pid stays 0 here, so started() is false and the destructor signals nothing; `output` keeps
    // the text for the test's message.
    if (status != 0) return;
    std::istringstream lines(out);
    lines >> address >> pid;
}

PrivateSessionBus::~PrivateSessionBus() {
    // The guard matters: kill with pid 0 would signal the test's own process group.
    if (pid > 0) ::kill(pid, SIGTERM);
}

bool wait_for_tray_item(const std::filesystem::path& host_out, std::string& name, std::string& path,
                        int nth) {
    return wait_until(
        [&] {
            std::string out = read_file(host_out);
            std::size_t at = std::string::npos;
            for (int i = 0; i < nth; ++i) {
                // Starts one past the last match, so each round finds the next item. The file is
                // read afresh on every poll and counted from its start.
                at = out.find("item ", at == std::string::npos ? 0 : at + 1);
                if (at == std::string::npos) return false;
            }
            // For "item :1.7 /Item\n" at 0 the newline is at 15, so the 10 characters from 5 are
            // taken: ":1.7 /Item".
            std::istringstream parts(out.substr(at + 5, out.find('\n', at) - at - 5));
            parts >> name >> path;
            return true;
        },
        60s);
}

// `args` reaches the shell as it stands, so callers quote their own values. The exit status is
// dropped: a failed call shows only in the text.
std::string session_call(const std::string& address, const std::string& dest, const std::string& args) {
    return run_command("DBUS_SESSION_BUS_ADDRESS='" + address + "' gdbus call --session --dest '" + dest +
                       "' " + args + " 2>&1")
        .second;
}

int menu_item_id(const std::string& layout, const std::string& group, const std::string& label) {
    std::size_t from = 0;
    // Inside a group the closing quote is left off, so "beta" also finds a label that goes on
    // after the name.
    std::string key = "'label': <'" + label;
    if (!group.empty()) {
        const std::string group_key = "'label': <'" + group + "'>";
        auto at = layout.find(group_key);
        if (at == std::string::npos) return 0;
        from = at + group_key.size();
    } else {
        key += "'>";
    }
    auto item = layout.find(key, from);
    if (item == std::string::npos) return 0;
    // An item is written as "<(12, {... 'label': <'beta'> ...": the nearest "<(" before the label
    // opens it, and atoi reads 12 up to the comma.
    auto open = layout.rfind("<(", item);
    if (open == std::string::npos) return 0;
    return std::atoi(layout.c_str() + open + 2);
}

int program_windows() {
    // The pattern takes widths from 300 up: 640x480 counts, 10x10 does not. grep -c prints 0 when
    // nothing matches, so its failing status needs no check.
    auto [status, out] = run_command(
        "xwininfo -root -tree 2>/dev/null | grep '\"Norvane\": (' | "
        "grep -cE ' ([3-9][0-9]{2}|[0-9]{4,})x[0-9]+\\+'");
    return std::atoi(out.c_str());
}

std::string unix_socket_get(const std::filesystem::path& socket, const std::string& target) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed `addr` already holds.
    if (socket.native().size() >= sizeof addr.sun_path) return {};
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // The limit applies to each socket call, not to the whole exchange.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // "Connection: close" asks the server to end the stream after the reply, which ends the
        // receive loop below. The headers stay in the returned text.
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

int listen_loopback(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one, read back below with getsockname.
    // A failed socket call also ends here, as bind refuses its -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

SubscriptionServer::SubscriptionServer(std::string body) : body_(std::move(body)) {
    // Must come before the thread, which reads fd_. Clients may connect at once: the kernel queues
    // them until accept.
    fd_ = listen_loopback(&port_);
    thread_ = std::thread([this] {
        while (true) {
            int conn = ::accept(fd_, nullptr, nullptr);
            // Also the way out at destruction: shutting the listener down makes the blocked accept
            // fail.
            if (conn < 0) return;
            char buffer[8192];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(conn, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            (void)::write(conn, answer.data(), answer.size());
            ::close(conn);
        }
    });
}

SubscriptionServer::~SubscriptionServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread uses body_ and fd_, so it must end before the members go.
    thread_.join();
}

}  // namespace norvane::testing
