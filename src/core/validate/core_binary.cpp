#include "src/core/validate/core_binary.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace norvane::validate {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
CoreDirProvider g_provider;

Result<fs::path> program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Failure::from_error_code(ec).context("failed to find the program's own executable"));
    return exe.parent_path();
}

}  // namespace

bool is_known_core_name(std::string_view name) {
    return name == kStableCoreName || name == kAlphaCoreName;
}

void set_core_dir_provider(CoreDirProvider provider) {
    std::lock_guard lock(g_mutex);
    g_provider = std::move(provider);
}

Result<fs::path> core_executable_dir() {
    CoreDirProvider provider;
    {
        std::lock_guard lock(g_mutex);
        provider = g_provider;
    }
    if (provider) return provider();
    return program_dir();
}

Result<fs::path> core_executable_path(std::string_view core_name) {
    if (!is_known_core_name(core_name)) {
        std::string shown;
        for (char c : core_name) {
            // The name comes from the settings file: keep control bytes out of texts.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            } else {
                shown += c;
            }
        }
        return fail(fmt::format("unknown core \"{}\"", shown));
    }
    auto dir = core_executable_dir();
    if (!dir) return fail(std::move(dir.error()));
    // On this platform the executables carry no extension.
    return *dir / fs::path(core_name);
}

}  // namespace norvane::validate
