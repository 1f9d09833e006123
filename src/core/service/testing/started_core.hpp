#pragma once
// Test aid: a process started as a core of an earlier run is found running:
// in a process group of its own (as the program starts its core), its
// output on /dev/null, optionally as another account; and the stamp of a
// program that has ended, for the environment of such a core.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/platform/process.hpp"
#include "src/platform/testing/stamped_process.hpp"

namespace norvane::service::testing {

// Killed and reaped with its owner; while it is not reaped its id cannot be
// another process's, so its owner signals it by its id.
class StartedProcess {
public:
    StartedProcess(const std::filesystem::path& program, std::vector<std::string> argv,
                   std::vector<std::string> env, std::optional<uid_t> as = std::nullopt)
        : argv_(argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int quiet = ::open("/dev/null", O_RDWR);
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
            if (as && (::setgroups(0, nullptr) != 0 || ::setgid(*as) != 0 || ::setuid(*as) != 0))
                ::_exit(126);
            ::execve(program.c_str(), args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~StartedProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;

    pid_t pid() const { return pid_; }
    // It runs its program: its command line is the one it was given.
    bool wait_exec() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
            std::vector<std::string> seen;
            for (std::string arg; std::getline(in, arg, '\0');) seen.push_back(arg);
            if (seen == argv_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Whether it ended within `limit` (reaped then).
    bool wait_end(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!reaped_) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                reaped_ = true;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return true;
    }
    // It runs (it has not ended, reaped or not).
    bool running() const {
        siginfo_t info{};
        return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

private:
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The stamp of a program that ran and was reaped.
inline std::string ended_program_stamp() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    // Not reaped yet: its stat still tells when it started.
    siginfo_t info{};
    ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
    auto ticks = platform::testing::start_ticks_of(pid);
    ::waitpid(pid, nullptr, 0);
    auto self = platform::this_process_stamp();
    return fmt::format("{} {} {}", pid, ticks.value_or(0), self ? self->boot_id : "");
}

inline std::string running_program_stamp() {
    return platform::render_process_stamp(*platform::this_process_stamp());
}

}  // namespace norvane::service::testing
