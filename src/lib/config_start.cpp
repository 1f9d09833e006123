/*
 * Carries out the configuration start as one coroutine whose steps are awaited in a fixed order,
 * except the core start, which is spawned. Steps owned by other parts come in as hooks, which must
 * be set before init_config runs because it copies them once at its beginning. Most failures are
 * only logged; a failed init_defaults also keeps prepare_runtime from running. At the end the done
 * flag is set and the profile timer released.
 */
#include "src/lib/config_start.hpp"

#include <atomic>
#include <mutex>

#include "libs/logging/log.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/timer/profile_timer.hpp"
#include "src/lib/app_context.hpp"
#include "src/lib/init/dns_config.hpp"
#include "src/lib/init/migrate_intervals.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/startup_files.hpp"

namespace norvane::lib {

namespace {

// Guards g_hooks; it is held only while the set is replaced or copied, never while a step runs.
std::mutex g_hooks_mutex;
ConfigStartHooks g_hooks;
std::atomic<bool> g_resolve_done{false};

void log_setup_failure(const Status& status) {
    if (!status) log_failed_step(logging::LogType::Setup, status.error());
}

void skipped(std::string_view step) {
    NV_LOG_DEBUG(Setup, "start-up step skipped, not installed: {}", step);
}

}  // namespace

// Replaces the whole set, so a hook left empty in the argument removes an earlier one. A start
// that has already taken its copy is not affected.
void set_config_start_hooks(ConfigStartHooks hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(hooks);
}

void spawn_config_start() {
    // Later calls do nothing, even after the first start has finished.
    static std::once_flag once;
    std::call_once(once, [] { runtime::spawn(init_config(), "configuration start"); });
}

bool resolve_done() {
    return g_resolve_done.load();
}

runtime::Task<void> init_config() {
    // Works on a private copy, so the lock is not held across a co_await and a replaced set cannot
    // change the steps midway.
    ConfigStartHooks h;
    {
        std::lock_guard lock(g_hooks_mutex);
        h = g_hooks;
    }
    NV_LOG_INFO(QuorvelRev, "Version: {}", kProductVersion);
    log_setup_failure(co_await init::migrate_profile_update_intervals());
    log_setup_failure(co_await run_startup_script());
    if (h.probe_service) {
        co_await h.probe_service();
    } else {
        skipped("service probe");
    }
    // Stays true when no init_defaults hook is set: only a step that ran and failed holds back
    // prepare_runtime.
    bool defaults = true;
    if (h.init_defaults) {
        Status done = co_await h.init_defaults();
        log_setup_failure(done);
        defaults = done.has_value();
    } else {
        skipped("default chain items");
    }
    if (h.disable_tun_without_service) {
        co_await h.disable_tun_without_service();
    } else {
        skipped("TUN check");
    }
    log_setup_failure(co_await init_geo_resources());
    if (auto dns = co_await init::write_default_dns_config(); !dns)
        NV_LOG_WARN(Setup, "DNS config initialization failed: {}", dns.error().message());
    if (defaults && h.prepare_runtime) log_setup_failure(co_await h.prepare_runtime());
    // Runs even when the preparation was left out or failed.
    if (h.ensure_runtime) co_await h.ensure_runtime();
    if (h.start_core) {
        runtime::spawn(
            [start = h.start_core]() -> runtime::Task<void> {
                if (auto started = co_await start(); !started)
                    NV_LOG_ERROR(Core, "core start failed: {}", started.error().render());
            }(),
            "core start");
    } else {
        skipped("core start");
    }
    if (h.background_services) co_await h.background_services();
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    if (notify::is_exiting()) {
        NV_LOG_DEBUG(Tray, "应用正在退出，跳过托盘局部更新");
    } else if (h.update_tray) {
        log_setup_failure(co_await h.update_tray());
    }
    // Says that the sequence is over, not that the core is up, since the core start is not
    // awaited.
    g_resolve_done.store(true);
    // Only now may an overdue profile refresh: earlier it would race the first build.
    timer::mark_resolve_done();
}

}  // namespace norvane::lib
