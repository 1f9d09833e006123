/*
 * Keeps a few process-wide values that one part of the program sets and another reads later, on
 * whatever thread it runs. The ready flag and the port are atomics; the callables share one mutex
 * and are handed out as copies. A reader must expect a value that is not set yet: the port then
 * gives an error, a callable an empty optional.
 */
#include "src/utils/server/state.hpp"

#include <atomic>
#include <mutex>

#include "libs/logging/log.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::server {

namespace {

std::atomic<bool> g_app_ready{false};

// 0 = unset; the port plus one otherwise, so that a published 0 (never
// bound, but representable) stays distinguishable.
std::atomic<std::uint32_t> g_port{0};

struct Hooks {
    std::mutex mutex;
    std::optional<PacSource> pac;
    std::optional<CoreRunningProbe> core_running;
    std::optional<WindowRestorer> restorer;
    std::optional<DeepLinkResolver> deep_link;
};

Hooks& hooks() {
    // Kept alive through exit: detached tasks may still ask late.
    static Hooks* h = new Hooks();
    return *h;
}

// The lock covers only the copy. The caller runs its copy unlocked, so a hook may itself read or
// install hooks without deadlock, and replacing a hook leaves copies already taken usable.
template <class T>
std::optional<T> read_hook(std::optional<T> Hooks::*member) {
    std::lock_guard lock(hooks().mutex);
    return hooks().*member;
}

template <class T>
void write_hook(std::optional<T> Hooks::*member, T value) {
    std::lock_guard lock(hooks().mutex);
    hooks().*member = std::move(value);
}

}  // namespace

void mark_app_ready() {
    g_app_ready.store(true, std::memory_order_release);
}
bool app_ready() {
    return g_app_ready.load(std::memory_order_acquire);
}

Result<std::uint16_t> embedded_server_port() {
    std::uint32_t stored = g_port.load(std::memory_order_acquire);
    if (stored == 0) return fail("embedded server port is not initialized");
    return static_cast<std::uint16_t>(stored - 1);
}

void publish_embedded_server_port(std::uint16_t port) {
    std::uint32_t unset = 0;
    // The exchange succeeds only from 0, so the first of several publishers wins. Port 65535 is
    // stored as 65536, which is why the variable is wider than a port.
    g_port.compare_exchange_strong(unset, std::uint32_t{port} + 1, std::memory_order_acq_rel);
}

void check_embedded_server_reserved() {
    if (!embedded_server_port())
        NV_LOG_ERROR(Window, "embedded server was not reserved during singleton check");
}

void set_pac_source(PacSource source) {
    write_hook(&Hooks::pac, std::move(source));
}
std::optional<PacSource> pac_source() {
    return read_hook(&Hooks::pac);
}

void set_core_running_probe(CoreRunningProbe probe) {
    write_hook(&Hooks::core_running, std::move(probe));
}
bool core_running() {
    // An installed probe decides alone; the running mode counts only without one.
    if (auto probe = read_hook(&Hooks::core_running)) return (*probe)();
    return runstate::current_running_mode() != runstate::RunningMode::NotRunning;
}

void set_window_restorer(WindowRestorer restorer) {
    write_hook(&Hooks::restorer, std::move(restorer));
}
std::optional<WindowRestorer> window_restorer() {
    return read_hook(&Hooks::restorer);
}

void set_deep_link_resolver(DeepLinkResolver resolver) {
    write_hook(&Hooks::deep_link, std::move(resolver));
}
std::optional<DeepLinkResolver> deep_link_resolver() {
    return read_hook(&Hooks::deep_link);
}

}  // namespace norvane::server
