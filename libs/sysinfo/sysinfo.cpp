/*
 * Gathers facts about the machine and the running program into a Platform and turns them into text
 * for diagnostics. collect_platform reads os-release through parse_os_release and asks uname for
 * the kernel and architecture; diagnostic_text prints the result. Sources that cannot be read lead
 * to fallback values, not errors.
 */
#include "libs/sysinfo/sysinfo.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace norvane::sysinfo {

namespace {

// A value as os-release writes it: optionally quoted, with \ escapes inside quotes.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        std::string out;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            // The size test keeps a backslash just before the closing quote as text. The value
            // "a\"b" has six characters with its quotes: at i = 2 the backslash is skipped and the
            // quote at 3 is added, giving a"b.
            if (value[i] == '\\' && i + 2 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

std::string read_file(const char* path) {
    std::ifstream in(path);
    // A file that cannot be opened reads as empty, which makes collect_platform try its second
    // path.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
    OsRelease out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a newline the rest is the last line, and emptying text ends the loop; npos + 1
        // would wrap to 0 and read the same line for ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos || line.starts_with('#')) continue;
        std::string_view key = line.substr(0, eq);
        std::string value = unquote(line.substr(eq + 1));
        // An empty value leaves the field as it was; of repeated non-empty ones the last wins.
        if (value.empty()) continue;
        if (key == "NAME") out.name = value;
        if (key == "VERSION") out.version = value;
    }
    return out;
}

std::string arch_name(std::string_view machine) {
    // Must come before the prefix test below, which would turn arm64 into arm; armv7l does end up
    // there.
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    if (machine.starts_with("arm")) return "arm";
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
    if (machine.starts_with("mips")) return "mips";
    if (machine.starts_with("ppc")) return "powerpc";
    if (machine == "ia64") return "ia64";
    if (machine == "alpha") return "alpha";
    if (machine == "x86_64" || machine == "amd64" || machine.empty()) return "x86_64";
    // Anything else is named as the kernel names it.
    return std::string(machine);
}

Platform collect_platform(std::string app_version, bool is_admin) {
    Platform p;
    std::string os = read_file("/etc/os-release");
    if (os.empty()) os = read_file("/usr/lib/os-release");
    OsRelease release = parse_os_release(os);
    p.system_name = release.name;
    p.system_version = release.version;
    utsname uts{};
    if (uname(&uts) == 0) {
        p.system_kernel_version = uts.release;
        p.system_arch = arch_name(uts.machine);
    } else {
        p.system_kernel_version = "Null";
        // An empty machine name maps to x86_64, so that is what a failed uname reports.
        p.system_arch = arch_name("");
    }
    p.app_version = std::move(app_version);
    p.is_admin = is_admin;
    p.start_time = std::chrono::steady_clock::now();
    return p;
}

std::uint64_t PlatformState::uptime_ms(std::chrono::steady_clock::time_point now) const {
    std::chrono::steady_clock::time_point start;
    {
        // The lock covers just the copy of the start time, and being shared it does not hold up
        // other readers.
        std::shared_lock lock(mutex_);
        start = platform_.start_time;
    }
    // Keeps a time before the start from turning into a huge unsigned number.
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// collect_platform does not set running_mode, so a caller that wants a particular mode shown sets
// it first.
std::string diagnostic_text(const Platform& p) {
    return "System Name: " + p.system_name + "\nSystem Version: " + p.system_version +
           "\nSystem kernel Version: " + p.system_kernel_version + "\nSystem Arch: " + p.system_arch +
           "\nPallow Version: " + p.app_version + "\nRunning Mode: " + p.running_mode +
           "\nIs Admin: " + (p.is_admin ? "true" : "false");
}

}  // namespace norvane::sysinfo
