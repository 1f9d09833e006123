#pragma once
// Keeping the core startable when another program holds the mixed proxy
// port: a free port is chosen for the rest of this run only (the stored
// settings never change), the runtime configuration is regenerated, checked
// and written with it, and the user is told.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/core/manager/service_port.hpp"
#include "src/platform/tcp_table.hpp"

namespace norvane::manager {

// The addresses the core's mixed listener binds for a base configuration:
// 127.0.0.1 unless "allow-lan"; then "bind-address" decides.
Result<std::vector<std::string>> mixed_listener_scope(const values::YamlMapping& base);

enum class PortProbe : std::uint8_t { Available, Conflict, Indeterminate };
// TCP and UDP on every address of the scope.
PortProbe probe_mixed_port_scope(const std::vector<std::string>& scope, std::uint16_t port);

// How the fallback learns whether the user's own service core holds the port.
struct OwnCoreProbe {
    std::function<runtime::Task<ServiceStatus>()> service_state;
    std::function<runtime::Task<OwnCoreQuery>()> own_core;
    // The mixed port the service core's controller reports.
    std::function<runtime::Task<Result<std::uint16_t>>()> core_mixed_port;
};
// The first port from `preferred` + 1 upwards (from 1025 when that is below
// 1026 or above 65535), wrapping from 65535 to 1025, that is neither the
// preferred one nor reserved and that `probe` finds available; every port
// of 1025..65535 is tried at most once.
std::optional<std::uint16_t> scan_free_mixed_port(std::uint16_t preferred,
                                                  const std::set<std::uint16_t>& reserved,
                                                  const std::function<PortProbe(std::uint16_t)>& probe);

// The program's probe: the service port and the core manager's controller.
OwnCoreProbe program_own_core_probe();
// True when the service runs this user's core and that core serves `port`
// (or is live but cannot tell): the port is ours and is kept.
runtime::Task<bool> mixed_port_held_by_own_core(const OwnCoreProbe& probe, std::uint16_t port);

// The port the running core listens on, when its controller can say (and it
// is not 0); else the configured one. Failures are not logged.
runtime::Task<std::uint16_t> resolve_mixed_proxy_port();

// True when a fallback port is now in force, false when nothing changed.
runtime::Task<Result<bool>> apply_mixed_port_fallback();

// What the fallback run after a failed core start found and did.
struct StartPortRescue {
    // A fallback port is now in force: the start is worth another try.
    bool moved = false;
    // The preferred port was held by another program while a core was there
    // to run: which port, and who holds it.
    std::optional<std::string> held;
    // The fallback itself failed (no free port, the core refused the new one).
    std::optional<Failure> failure;
};
// The fallback after a failed core start. It runs inside the operation
// whose start failed, which may hold the configuration-update lock or the
// runtime document's edit already: it takes each of them that is free and
// otherwise works inside the caller's, never waiting for either (a wait
// could be a wait on its own caller). With the runtime document held by
// the caller, the new port goes into the caller's pending document.
runtime::Task<StartPortRescue> rescue_failed_core_start();

// "mixed proxy port 7897 is held by python3 (PID 4242)": who holds the port,
// as far as this account can see (another account's process by its
// account), from the system's socket tables.
std::string describe_mixed_port_holders(std::uint16_t port);
// The same text for the holders as the tables gave them.
std::string describe_mixed_port_holders(std::uint16_t port,
                                        const Result<std::vector<platform::PortHolder>>& holders);

// Records a failed fallback (it blocks every later start of this run), logs
// it and tells the front-end.
void record_mixed_port_fallback_failure(const Failure& failure);
// The recorded failure's text, when a fallback failed in this run.
std::optional<std::string> mixed_port_fallback_failure_text();
// Tells the front-end about a fallback not yet announced ("7897,1025").
void flush_mixed_port_fallback_notice();

// How long the notices wait before they are sent (the page may still load).
void set_mixed_port_notice_delay(std::chrono::steady_clock::duration delay);
// How long the fallback waits for another change of the runtime document
// (an import's update, say) to end before it gives up.
void set_mixed_port_runtime_wait(std::chrono::steady_clock::duration limit);

}  // namespace norvane::manager
