#pragma once
// Test aid: starts the program as a child process with a changed
// environment, its output going to files, and waits for it with a limit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::testing {

class Child {
public:
    // `env` entries set a variable, or remove it when the value is empty.
    // `args` follow the program's name on its command line.
    Child(const std::filesystem::path& program, const std::map<std::string, std::optional<std::string>>& env,
          const std::filesystem::path& out_file, const std::filesystem::path& err_file,
          const std::vector<std::string>& args = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit code (128 + signal when killed), or nothing when `limit` passed.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    void send(int signal);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string read_file(const std::filesystem::path& file);

// The program as a user installs it: the executable in `dir`, with the two
// cores of `core_dir` beside it when one is given. Hard links where the file
// system allows, else copies. Returns the executable's path.
std::filesystem::path install_program(const std::filesystem::path& dir, const std::filesystem::path& program,
                                      const std::optional<std::filesystem::path>& core_dir);

// Checks `done` every few milliseconds until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The children of `parent` whose program file is named `program` (the last
// part of their first argument, "WebKitWebProcess").
std::vector<pid_t> child_processes(pid_t parent, std::string_view program);

// Whether `pid` still runs: it exists and has not ended (an ended child its
// parent has not collected yet only waits to be removed).
bool process_running(pid_t pid);

// Runs a command line through the shell; returns its exit status and output.
std::pair<int, std::string> run_command(const std::string& command);

}  // namespace norvane::testing
