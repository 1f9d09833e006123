#pragma once
// Test aid: a session bus that takes connections and never says a word, as
// a hung bus daemon does. Connections wait in the listen queue unanswered.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace norvane::platform::testing {

class SilentBus {
public:
    explicit SilentBus(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        if (fd_ >= 0 &&
            (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)) {
            ::close(fd_);
            fd_ = -1;
        }
        address_ = "unix:path=" + path.string();
    }
    ~SilentBus() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    bool ready() const { return fd_ >= 0; }
    // The D-Bus address of the socket.
    const std::string& address() const { return address_; }

private:
    int fd_ = -1;
    std::string address_;
};

}  // namespace norvane::platform::testing
