/*
 * Spawns a program with two pipes in place of its standard input and output and lets the caller
 * write lines, read lines with a time limit and wait for the exit code. Output is gathered in a
 * buffer from which whole lines are cut. The exit status is kept once the process has been
 * collected, and both later waits and the destructor rely on it. Ending the input with close_stdin
 * is the gentle way to stop a child that reads it; the destructor kills one that was not waited
 * for.
 */
#pragma once
// Test aid: a child program with arguments and extra environment, its
// standard input and output on pipes so a test can talk to it line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace norvane::singleton::testing {

class ChildProcess {
public:
    // Standard error goes to `error_file` when one is given, else nowhere.
    ChildProcess(const std::string& program, std::vector<std::string> args,
                 const std::map<std::string, std::optional<std::string>>& env = {},
                 const std::optional<std::string>& error_file = std::nullopt) {
        // Starts from this process's environment. A given value replaces the inherited one, and a
        // name without a value is removed.
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : env) {
            if (value) {
                merged[name] = *value;
            } else {
                merged.erase(name);
            }
        }
        std::vector<std::string> entries;
        for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
        // The pointers lead into `entries`, so they are taken only after it is complete: growing
        // the vector could move the strings.
        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);

        std::vector<std::string> argv_text{program};
        for (auto& a : args) argv_text.push_back(std::move(a));
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        int in[2], out[2];
        // With O_CLOEXEC the child keeps only the copies made by dup2, which do not carry the
        // flag. A child that kept the write end of its own input would never see it end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                         error_file ? error_file->c_str() : "/dev/null",
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) throw std::runtime_error("failed to start " + program);
    }
    ~ChildProcess() {
        close_stdin();
        // A known status means the process is already collected and its id may belong to another
        // one, so no signal may be sent.
        if (!status_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line the child printed, or nothing when none came in time.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // The buffer is searched before the time is checked, so a line already received is
            // returned even with no time left. After reading "Primary\nrea" the call returns
            // "Primary" and keeps "rea" for the next one.
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the time left is worked out
            // anew and ends the loop if used up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            // At end of file a last piece without a newline stays in the buffer and is not
            // returned.
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    void write_line(const std::string& line) {
        std::string text = line + "\n";
        [[maybe_unused]] auto n = ::write(stdin_, text.data(), text.size());
    }

    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        // The -1 makes a second call harmless, which the destructor needs after a test has closed
        // the input itself.
        stdin_ = -1;
    }

    // The exit code (128 + signal when killed), or nothing when `limit` passed.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // A process can be collected only once, so later calls answer from the kept status.
        if (status_) return status_;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137, as in a shell.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

}  // namespace norvane::singleton::testing
