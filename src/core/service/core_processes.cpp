#include "src/core/service/core_processes.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string_view>

#include "libs/codec/text.hpp"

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

}  // namespace

Status ensure_no_core_process(const fs::path& proc_root) {
    std::error_code ec;
    fs::directory_iterator it(proc_root, ec);
    if (ec) return fail(Failure(ec.message()).context("cannot inspect existing core processes"));
    for (const auto& entry : it) {
        std::string pid = entry.path().filename().string();
        if (!all_digits(pid)) continue;
        std::string name = executable_name(entry.path());
        for (auto core : kCoreNames) {
            if (codec::ascii_iequals(name, core))
                return fail(
                    fmt::format("process {} (PID {}) is still running; refusing a second core", name, pid));
        }
    }
    return {};
}

}  // namespace norvane::service
