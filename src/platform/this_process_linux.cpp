/*
 * Reads facts about the running process from the environment, /proc/self and the effective user
 * id, and starts the program over with them. A restart takes the executable's path and the
 * argument list, marks the descriptors from 3 up close-on-exec and calls execv, so the process
 * keeps its id. A path, number or restart that fails comes back as a failure value.
 */
#include <linux/close_range.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fstream>
#include <iterator>

#include "src/platform/this_process.hpp"

namespace norvane::platform {

Result<std::optional<std::chrono::milliseconds>> environment_milliseconds(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::string_view value(text);
    std::uint32_t ms = 0;
    // No sign, space or unit is taken: "250" gives 250 ms, "-5" and 4294967296 (past 32 bits) set
    // `ec`, and "250ms" stops early, which the `end` check catches.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc() || end != value.data() + value.size())
        return fail(fmt::format("ignoring {}={}: not a number of milliseconds", name, value));
    return std::chrono::milliseconds(ms);
}

namespace fs = std::filesystem;

Result<fs::path> current_exe_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Failure::from_error_code(ec));
    return exe;
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        // A NUL ends each argument, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept.
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

Status restart_this_process() {
    auto exe = current_exe_path();
    if (!exe) return fail(std::move(exe.error()).context("cannot find the program to restart"));
    std::vector<std::string> args = process_arguments();
    if (args.empty()) args.push_back(exe->string());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // These pointers reach into `args`, which must stay unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Sockets and files the old image held must not outlive it in the new one.
    (void)::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execv(exe->c_str(), argv.data());
    return fail(Failure::from_error_code(std::error_code(errno, std::generic_category()))
                    .context("failed to restart the program"));
}

bool running_as_administrator() {
    return ::geteuid() == 0;
}

void keep_freed_memory_for_reuse() {
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace norvane::platform
