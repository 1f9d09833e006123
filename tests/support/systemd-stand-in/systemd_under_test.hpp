#pragma once
// The systemd stand-in started by a test on a private system bus of its
// own; DBUS_SYSTEM_BUS_ADDRESS points at that bus for the scope. Units are
// registered by rewriting the stand-in's units file, which it reads at every
// request.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/private_bus.hpp"

namespace norvane::testing {

class SystemdUnderTest {
public:
    SystemdUnderTest() : bus_("system"), address_("DBUS_SYSTEM_BUS_ADDRESS", bus_.address()) {
        if (!bus_.ready()) return;
        write_units();
        std::string units = units_file().string();
        std::string ready = (bus_.dir() / "ready").string();
        char* argv[] = {const_cast<char*>(NORVANE_SYSTEMD_STAND_IN_PATH), units.data(), ready.data(),
                        nullptr};
        // The child gets this process's environment, in which address_ has already set the bus
        // address.
        if (::posix_spawn(&pid_, NORVANE_SYSTEMD_STAND_IN_PATH, nullptr, nullptr, argv, environ) != 0) {
            // Keeps the destructor from signalling, as pid_ is unspecified after a failed spawn.
            pid_ = -1;
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ready_ = std::filesystem::exists(ready);
    }
    ~SystemdUnderTest() {
        // The guard matters: kill with -1 would signal every process this user may signal. The
        // child is reaped here, before the members, and so the bus, are destroyed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    SystemdUnderTest(const SystemdUnderTest&) = delete;
    SystemdUnderTest& operator=(const SystemdUnderTest&) = delete;

    bool ready() const { return ready_; }
    const std::string& address() const { return bus_.address(); }

    // A unit as systemd would report it; `user` empty for none named.
    void set_unit(const std::string& unit, const std::string& active_state, std::uint32_t main_pid,
                  const std::string& user = "", const std::string& load_state = "loaded") {
        units_[unit] = load_state + " " + active_state + " " + std::to_string(main_pid) + " " +
                       (user.empty() ? "-" : user);
        write_units();
    }
    void remove_unit(const std::string& unit) {
        units_.erase(unit);
        write_units();
    }

private:
    std::filesystem::path units_file() const { return bus_.dir() / "units"; }
    void write_units() const {
        auto next = bus_.dir() / "units.next";
        {
            std::ofstream out(next);
            for (const auto& [unit, fields] : units_) out << unit << ' ' << fields << '\n';
        }
        std::filesystem::rename(next, units_file());
    }

    // Must stay ahead of address_, whose initialiser reads the bus address.
    platform::testing::PrivateBus bus_;
    platform::testing::ScopedEnv address_;
    std::map<std::string, std::string> units_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace norvane::testing
