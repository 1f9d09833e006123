#pragma once
// What the network code reads from the rest of the system: the core's mixed
// port, the system proxy and whether the user's traffic goes through the core.
// The program installs these once at start-up; until then a request that needs
// one fails with a clear message (the system proxy counts as unreadable).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::net {

// The fixed system proxy as the system reports it.
struct SystemProxyRecord {
    std::string host;
    std::uint16_t port = 0;
    bool enable = false;
};

// The two settings that decide whether traffic goes through the core.
struct ProxyRouteSettings {
    bool enable_system_proxy = false;
    bool enable_tun_mode = false;
};

struct NetworkSources {
    // The core's mixed port in effect (never fails).
    std::function<runtime::Task<std::uint16_t>()> mixed_port;
    // The system proxy now; nullopt when it cannot be read.
    std::function<std::optional<SystemProxyRecord>()> system_proxy;
    // The latest settings, an edit in progress included, without waiting for it.
    std::function<ProxyRouteSettings()> route_settings;
};

// Replaces the installed sources (each absent one counts as not installed).
void install_network_sources(NetworkSources sources);

// The mixed port, or a failure when no source is installed.
runtime::Task<Result<std::uint16_t>> current_mixed_port();
// The system proxy, or nullopt when it cannot be read or no source is installed.
std::optional<SystemProxyRecord> current_system_proxy();
// The route settings, or a failure when no source is installed.
Result<ProxyRouteSettings> current_route_settings();

}  // namespace norvane::net
