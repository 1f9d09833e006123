/*
 * Answers the page's questions about the machine and the program from a shared platform record,
 * the host and the store of pending failures. The functions that take the record write the current
 * running mode into it before reading, so even a read changes shared state.
 */
#include "src/cmd/app_info.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "libs/controller/model/json_writer.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/core/notify/run_state_view.hpp"
#include "src/platform/clipboard.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::cmd {

namespace {

void refresh_running_mode(sysinfo::PlatformState& state) {
    state.set_running_mode(std::string(notify::running_mode_text(runstate::current_running_mode())));
}

}  // namespace

void write_json(std::string& out, const SystemInfo& info) {
    controller::JsonObjectWriter w(out);
    w.string("system_name", info.system_name);
    w.string("system_version", info.system_version);
    w.close();
}

SystemInfo system_info(sysinfo::PlatformState& state) {
    refresh_running_mode(state);
    // The strings are moved out of a copy, so the shared record keeps its own.
    auto p = state.copy();
    return SystemInfo{std::move(p.system_name), std::move(p.system_version)};
}

std::uint64_t app_uptime_ms(sysinfo::PlatformState& state) {
    refresh_running_mode(state);
    return state.uptime_ms();
}

Status export_diagnostic_info(sysinfo::PlatformState& state) {
    refresh_running_mode(state);
    return platform::write_clipboard_text(sysinfo::diagnostic_text(state.copy()));
}

std::string system_hostname() {
    // The array is zeroed and gethostname is told of one byte less than it holds, so the last byte
    // stays zero and the text ends there even if a cut-off name comes back without a terminator.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string pending_failures_json() {
    // A local list, so sorting it leaves the store's order alone.
    auto failures = notify::pending_failure_store().snapshot();
    // Every record takes the next sequence number: no two are equal.
    std::sort(failures.begin(), failures.end(),
              [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    return notify::pending_failures_json(failures);
}

}  // namespace norvane::cmd
