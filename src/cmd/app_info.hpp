#pragma once
// What the page reads about the machine and the program: the distribution,
// the uptime, the host name, the diagnostic lines and the pending failures.

#include <cstdint>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/sysinfo/sysinfo.hpp"

namespace norvane::cmd {

struct SystemInfo {
    std::string system_name;
    std::string system_version;
};
void write_json(std::string& out, const SystemInfo& info);

// Each reads the record with its running mode brought up to date first, so it
// never shows a mode the core has left.
SystemInfo system_info(sysinfo::PlatformState& state);
std::uint64_t app_uptime_ms(sysinfo::PlatformState& state);
// Puts the system, version, running mode and rights lines on the clipboard;
// runs on the main thread, where the clipboard lives.
Status export_diagnostic_info(sysinfo::PlatformState& state);

// The computer's host name; empty when it cannot be read.
std::string system_hostname();

// The unresolved failures as JSON, oldest first; reading resolves none.
std::string pending_failures_json();

}  // namespace norvane::cmd
