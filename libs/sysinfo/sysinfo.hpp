#pragma once
// Facts about the machine and the running application for support and
// diagnostics, gathered once when the shell is built.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace norvane::sysinfo {

struct Platform {
    std::string system_name;
    std::string system_version;
    std::string system_kernel_version;
    std::string system_arch;
    std::string app_version;
    std::string running_mode = "NotRunning";
    std::chrono::steady_clock::time_point start_time;
    bool is_admin = false;
};

// The fields of an os-release file: NAME and VERSION, "Null" when absent.
struct OsRelease {
    std::string name = "Null";
    std::string version = "Null";
};
OsRelease parse_os_release(std::string_view text);

// The distribution from /etc/os-release (else /usr/lib/os-release), the
// kernel release and machine from uname; the start time is now.
Platform collect_platform(std::string app_version, bool is_admin);

// "x86_64", "arm64", "arm", "x86", ... for a uname machine name; other
// machines keep their own name.
std::string arch_name(std::string_view machine);

// The record the shell keeps; readers share it, the run-state publisher
// writes the running mode.
class PlatformState {
public:
    explicit PlatformState(Platform platform) : platform_(std::move(platform)) {}
    Platform copy() const {
        std::shared_lock lock(mutex_);
        return platform_;
    }
    void set_running_mode(std::string mode) {
        std::unique_lock lock(mutex_);
        platform_.running_mode = std::move(mode);
    }
    // Whole milliseconds since the start time.
    std::uint64_t uptime_ms(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

private:
    mutable std::shared_mutex mutex_;
    Platform platform_;
};

// Seven "Label: value" lines joined by line feeds, none after the last.
std::string diagnostic_text(const Platform& platform);

}  // namespace norvane::sysinfo
