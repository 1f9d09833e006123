/*
 * Runs a real server for as long as a Lighttpd object lives. The constructor picks a port, writes
 * the password file and the configuration, forks the server and polls until a connection succeeds,
 * so a caller can send requests as soon as it returns. The destructor ends the child and waits for
 * it before the members, and with them the temporary folder, are destroyed.
 */
#pragma once
// A WebDAV server for the tests: lighttpd with mod_webdav and Basic
// authentication, started from a configuration in a temporary folder on
// 127.0.0.1 and a free port, and stopped (only this child) at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::backup::testing {

class Lighttpd {
public:
    Lighttpd(const std::string& user, const std::string& password) {
        // A subfolder of its own, so that the password file and the configuration beside it are
        // not served.
        root_ = dir_.path() / "root";
        std::filesystem::create_directories(root_);
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // the server starts.
        std::ofstream(dir_.path() / "users") << user << ":" << password << "\n";
        port_ = free_port();
        std::ofstream conf(dir_.path() / "lighttpd.conf");
        conf << "server.document-root = \"" << root_.string() << "\"\n"
             << "server.port = " << port_ << "\n"
             << "server.bind = \"127.0.0.1\"\n"
             << "server.modules = (\"mod_webdav\", \"mod_auth\", \"mod_authn_file\")\n"
             << "server.errorlog = \"" << (dir_.path() / "error.log").string() << "\"\n"
             << "webdav.activate = \"enable\"\n"
             << "webdav.is-readonly = \"disable\"\n"
             << "auth.backend = \"plain\"\n"
             << "auth.backend.plain.userfile = \"" << (dir_.path() / "users").string() << "\"\n"
             << "auth.require = (\"/\" => (\"method\" => \"basic\", \"realm\" => \"dav\", "
                "\"require\" => \"valid-user\"))\n";
        // Flushes the text to disk before the fork; the server could otherwise read a partial
        // configuration.
        conf.close();
        // Built before the fork, so the child has nothing to do but execl and, if that fails,
        // _exit.
        std::string conf_path = (dir_.path() / "lighttpd.conf").string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // -D keeps lighttpd in the foreground, so pid_ is the server itself. A daemon would
        // detach, and the destructor's signal would miss it.
        if (pid_ == 0) {
            ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf_path.c_str(), "-m",
                    "/usr/lib/lighttpd", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once it accepts connections.
        for (int i = 0; i < 500; ++i) {
            if (accepts()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Reached after 500 tries with 10 ms between them, so at least 5 seconds, also when the
        // child ended at once.
        throw std::runtime_error("lighttpd did not start");
    }
    ~Lighttpd() {
        // The guard matters because kill with -1 signals every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would signal and wait for the same child a second time.
    Lighttpd(const Lighttpd&) = delete;
    Lighttpd& operator=(const Lighttpd&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& root() const { return root_; }

private:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
    static int free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        // The port is in network byte order: 40123 (0x9CBB) would read as 48028 (0xBB9C) on a
        // little-endian machine.
        return ntohs(addr.sin_port);
    }
    bool accepts() const {
        // Each try takes a new socket, since one whose connect failed can't be relied on for
        // another.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    platform::testing::TempDir dir_;
    std::filesystem::path root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace norvane::backup::testing
