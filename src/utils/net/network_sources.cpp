/*
 * Keeps the installed sources in one shared slot; a query copies the slot, then tests the function
 * it needs, so an absent source gives a failure or nullopt and an empty function is never called.
 */
#include "src/utils/net/network_sources.hpp"
#include "libs/runtime/installed.hpp"

#include <mutex>

namespace norvane::net {

namespace {

runtime::Installed<NetworkSources> g_sources;

NetworkSources snapshot() {
    return g_sources.get();
}

}  // namespace

void install_network_sources(NetworkSources sources) {
    g_sources.set(std::move(sources));
}

runtime::Task<Result<std::uint16_t>> current_mixed_port() {
    // The copy stays in the coroutine frame, so the callable outlives the task it returns.
    auto source = snapshot().mixed_port;
    if (!source) co_return fail("the core's mixed port is not known: no configuration is loaded");
    co_return co_await source();
}

std::optional<SystemProxyRecord> current_system_proxy() {
    auto source = snapshot().system_proxy;
    if (!source) return std::nullopt;
    return source();
}

Result<ProxyRouteSettings> current_route_settings() {
    auto source = snapshot().route_settings;
    if (!source) return fail("the proxy settings are not known: no configuration is loaded");
    return source();
}

}  // namespace norvane::net
