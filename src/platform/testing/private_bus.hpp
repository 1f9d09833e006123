#pragma once
// Test aid: a D-Bus daemon of the test's own, listening on a socket in a
// temporary folder, stopped with the scope. Nothing reaches the machine's
// buses.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/platform/testing/env_fixture.hpp"

extern char** environ;

namespace norvane::platform::testing {

class PrivateBus {
public:
    // `type` is "system" or "session"; the bus lets everyone own and call anything.
    explicit PrivateBus(const std::string& type = "system") {
        auto socket = dir_.path() / "bus";
        auto config = dir_.path() / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>"
            << type << "</type><listen>unix:path=" << socket.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n";
        std::string arg = "--config-file=" + config.string();
        // The daemon prints its address once it listens; the socket file
        // alone shows up before that, when a connection is still refused.
        int ready_pipe[2];
        if (::pipe2(ready_pipe, O_CLOEXEC) != 0) return;
        if (ready_pipe[1] == kReadyFd) {
            // dup2 onto itself would keep the close-on-exec flag.
            int moved = ::fcntl(ready_pipe[1], F_DUPFD_CLOEXEC, kReadyFd + 1);
            ::close(ready_pipe[1]);
            ready_pipe[1] = moved;
        }
        std::string print = "--print-address=" + std::to_string(kReadyFd);
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"), arg.data(),
                        print.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready_pipe[1], kReadyFd);
        int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready_pipe[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(ready_pipe[0]);
            return;
        }
        address_ = "unix:path=" + socket.string();
        pollfd wait{ready_pipe[0], POLLIN, 0};
        char c = 0;
        // Generous for a loaded machine; it returns as soon as the daemon listens.
        ready_ = ::poll(&wait, 1, 30000) == 1 && ::read(ready_pipe[0], &c, 1) == 1;
        ::close(ready_pipe[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    static constexpr int kReadyFd = 3;
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
    bool ready_ = false;
};

}  // namespace norvane::platform::testing
