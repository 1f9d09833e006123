#include "src/core/service/core_processes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/codec/text.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::service {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kCoreNames{"pallow-mihomo", "pallow-mihomo-alpha"};

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The executable's file name: from the link to it when it can be read (a
// replaced file reads " (deleted)" after its name), else from the program
// name the process was started with.
std::string executable_name(const fs::path& dir) {
    std::error_code ec;
    auto exe = fs::read_symlink(dir / "exe", ec);
    std::string name;
    if (!ec) {
        name = exe.filename().string();
        constexpr std::string_view deleted = " (deleted)";
        if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
        return name;
    }
    std::ifstream cmdline(dir / "cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    return fs::path(argv0).filename().string();
}

std::vector<std::string> arguments(const fs::path& dir) {
    std::ifstream in(dir / "cmdline", std::ios::binary);
    std::vector<std::string> out;
    for (std::string arg; std::getline(in, arg, '\0');) out.push_back(std::move(arg));
    return out;
}

// The process's command line once it can be read. A process in the middle
// of starting a core (past the switch to the core's executable, before its
// arguments are in place) or ending shows none: it is asked again until it
// shows one, or has ended (nothing, as a process that ended runs no core),
// or `settle` has passed (then still empty).
std::optional<std::vector<std::string>> settled_arguments(const fs::path& dir,
                                                          std::chrono::milliseconds settle) {
    const auto deadline = std::chrono::steady_clock::now() + settle;
    while (true) {
        auto args = arguments(dir);
        if (!args.empty()) return args;
        std::error_code ec;
        (void)fs::read_symlink(dir / "exe", ec);
        if (ec && ec != std::errc::permission_denied) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return args;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The data folder `args` give the core, read as its flag parser reads them:
// "-d v", "--d v", "-d=v" or "--d=v", the last one given winning.
std::optional<fs::path> data_folder_argument(const std::vector<std::string>& args) {
    std::optional<fs::path> folder;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (!is_data_folder_flag(arg)) continue;
        if (auto equals = arg.find('='); equals != std::string_view::npos)
            folder = normal_data_folder(fs::path(arg.substr(equals + 1)));
        else if (i + 1 < args.size())
            folder = normal_data_folder(args[++i]);
    }
    return folder;
}

bool counts(const fs::path& dir, const CoreOwner& owner, std::chrono::milliseconds settle) {
    // The folder of a process in /proc belongs to the user it runs as.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != owner.uid) return false;
    if (!owner.home) return true;
    auto args = settled_arguments(dir, settle);
    if (!args) return false;
    auto folder = data_folder_argument(*args);
    return !folder || *folder == normal_data_folder(*owner.home);
}

}  // namespace

bool is_data_folder_flag(std::string_view arg) {
    return arg == "-d" || arg == "--d" || arg.starts_with("-d=") || arg.starts_with("--d=");
}

fs::path normal_data_folder(const fs::path& folder) {
    fs::path n = folder.lexically_normal();
    return n.has_filename() || !n.has_parent_path() ? n : n.parent_path();
}

CoreOwner CoreOwner::current() {
    CoreOwner owner;
    owner.uid = ::geteuid();
    if (auto home = dirs::app_home_dir()) owner.home = *home;
    return owner;
}

Status ensure_no_core_process(const fs::path& proc_root) {
    return ensure_no_core_process(proc_root, CoreOwner::current(), kArgumentsSettle);
}

Status ensure_no_core_process(const fs::path& proc_root, const CoreOwner& owner,
                              std::chrono::milliseconds settle) {
    std::error_code ec;
    fs::directory_iterator it(proc_root, ec);
    if (ec) return fail(Failure(ec.message()).context("cannot inspect existing core processes"));
    for (const auto& entry : it) {
        std::string pid = entry.path().filename().string();
        if (!all_digits(pid)) continue;
        std::string name = executable_name(entry.path());
        for (auto core : kCoreNames) {
            if (codec::ascii_iequals(name, core) && counts(entry.path(), owner, settle))
                return fail(
                    fmt::format("process {} (PID {}) is still running; refusing a second core", name, pid));
        }
    }
    return {};
}

}  // namespace norvane::service
