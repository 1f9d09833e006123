/*
 * Holds two process-wide paths to certificate files behind one mutex. The built-in path falls back
 * to a search near the executable, repeated on each call while no path is set, so a bundle put in
 * place later is found.
 */
#include "src/utils/net/trust_roots.hpp"

#include <mutex>
#include <system_error>

namespace norvane::net {

namespace {

std::mutex g_mutex;
std::filesystem::path g_builtin;
std::filesystem::path g_platform;

std::filesystem::path executable_dir() {
    std::error_code ec;
    // On Linux this link names the running binary; if it can't be read, the current directory
    // stands in.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

}  // namespace

void set_builtin_roots_file(std::filesystem::path path) {
    std::lock_guard lock(g_mutex);
    g_builtin = std::move(path);
}

std::filesystem::path builtin_roots_file() {
    {
        // The lock covers only the read of the set path, so the file checks below run without
        // holding it.
        std::lock_guard lock(g_mutex);
        if (!g_builtin.empty()) return g_builtin;
    }
    auto dir = executable_dir();
    auto beside = dir / kRootBundleName;
    auto shared = dir / ".." / "share" / "norvane" / kRootBundleName;
    // With an error code, exists() reports a failed check as false instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return beside;
    // Folds the ".." by text alone: "/opt/bin/../share" becomes "/opt/share".
    if (std::filesystem::exists(shared, ec)) return shared.lexically_normal();
    return beside;
}

void set_platform_roots_file(std::filesystem::path path) {
    std::lock_guard lock(g_mutex);
    g_platform = std::move(path);
}

std::filesystem::path platform_roots_file() {
    std::lock_guard lock(g_mutex);
    return g_platform;
}

}  // namespace norvane::net
