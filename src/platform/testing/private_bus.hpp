#pragma once
// Test aid: a D-Bus daemon of the test's own, listening on a socket in a
// temporary folder, stopped with the scope. Nothing reaches the machine's
// buses.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"), arg.data(), nullptr};
        if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        address_ = "unix:path=" + socket.string();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ready_ = std::filesystem::exists(socket);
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
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
    bool ready_ = false;
};

}  // namespace norvane::platform::testing
