/*
 * Starts child processes for the tests, waits for them and signals them, and reads /proc to learn
 * about processes by id. A Child owns one spawned process: the constructor starts it, wait_for
 * collects its end and stores the status, and that stored status stops later calls from touching
 * the process id again. The functions that look at other processes parse the text that read_file
 * returns from /proc, where an empty text stands for a process that is gone.
 */
#include "tests/gui/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace norvane::testing {

Child::Child(const std::filesystem::path& program,
             const std::map<std::string, std::optional<std::string>>& env,
             const std::filesystem::path& out_file, const std::filesystem::path& err_file,
             const std::vector<std::string>& args) {
    std::map<std::string, std::string> merged;
    // Only the first '=' splits an entry, so "A=b=c" becomes name "A" with value "b=c". An entry
    // without '=' is dropped.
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
    // All strings are in place before any pointer to them is taken. Growing the vector afterwards
    // could move them and leave envp pointing at freed memory. The same order holds for words and
    // argv below.
    std::vector<std::string> entries;
    for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string path = program.string();
    std::vector<std::string> words = args;
    std::vector<char*> argv = {path.data()};
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // These actions run in the child, so the caller's own descriptors stay as they are. The output
    // files are emptied on every start.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. The actions are already destroyed here,
    // because a constructor that throws gets no destructor call.
    if (rc != 0) throw std::runtime_error("failed to start " + path);
}

Child::~Child() {
    // A stored status means the child was already collected and its id may belong to another
    // process. Otherwise the child is killed and then waited for, so that no zombie stays behind.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    // The kernel hands out an exit status once, so later calls answer from the stored one.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit with code 3 gives 3; an end by SIGTERM, signal 15, gives 128 + 15 = 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // The deadline is tested after the child, so a limit of zero still checks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::send(int signal) {
    if (!status_) ::kill(pid_, signal);
}

std::string read_file(const std::filesystem::path& file) {
    // A file that can't be opened gives an empty string, not an error; the /proc readers below
    // rely on this when a process ends between two steps.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<pid_t> child_processes(pid_t parent, std::string_view program) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": the name in brackets may hold blanks.
        const std::string stat = read_file(entry.path() / "stat");
        // The name may itself hold ')', so the last one counts: "42 (a) b) S 7" leaves " S 7",
        // state S and parent 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (!(rest >> state >> ppid) || ppid != parent) continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        // Arguments in cmdline are separated by NUL bytes, so the text before the first NUL is the
        // program as it was called.
        std::string first = cmdline.substr(0, cmdline.find('\0'));
        if (std::filesystem::path(first).filename() == program) found.push_back(std::stoi(name));
    }
    return found;
}

bool process_running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // The state letter follows the bracket and one blank: in "7 (x) S 1" the bracket is at index 4
    // and the state at 6.
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

std::pair<int, std::string> run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = ::pclose(pipe);
    // A command ended by a signal gives -1, the same as a pipe that could not be opened, but keeps
    // the output read so far.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::filesystem::path install_program(const std::filesystem::path& dir, const std::filesystem::path& program,
                                      const std::optional<std::filesystem::path>& core_dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    auto place = [&](const fs::path& from, const std::string& name) {
        // The error code keeps a failed link, for instance across file systems, from throwing. A
        // failed copy does throw, so a missing source file stops the caller.
        std::error_code ec;
        fs::create_hard_link(from, dir / name, ec);
        if (ec) fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
    };
    place(program, "norvane");
    if (core_dir) {
        for (const char* core : {"pallow-mihomo", "pallow-mihomo-alpha"}) place(*core_dir / core, core);
    }
    return dir / "norvane";
}

}  // namespace norvane::testing
