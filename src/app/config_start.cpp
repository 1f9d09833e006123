/*
 * Takes the program from its stored settings to a started core. init_config copies the installed
 * hooks, awaits the preparing steps one by one, then runs the core start and the background
 * activities side by side and waits for them all. Only after that join does it announce the
 * refresh, update the tray and open the gates that resolve_done and the profile timer report.
 * Hooks must be installed before the start is spawned, because those set later do not reach a run
 * already under way.
 */
#include "src/app/config_start.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <mutex>

#include "libs/logging/log.hpp"
#include "libs/runtime/installed.hpp"
#include "src/app/app_context.hpp"
#include "src/app/init/dns_config.hpp"
#include "src/app/init/migrate_intervals.hpp"
#include "src/app/setup.hpp"
#include "src/app/startup_files.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/timer/profile_timer.hpp"

namespace norvane::app {

namespace {

runtime::Installed<ConfigStartHooks> g_hooks;
// Set at the end of a start and never cleared, so a second init_config in the same process runs
// with the gate already open.
std::atomic<bool> g_resolve_done{false};

void log_setup_failure(const Status& status) {
    if (!status) log_failed_step(logging::LogType::Setup, status.error());
}

void skipped(std::string_view step) {
    NV_LOG_DEBUG(Setup, "start-up step skipped, not installed: {}", step);
}

runtime::Task<void> start_core_activity(const ConfigStartHooks& h) {
    if (!h.start_core) {
        skipped("core start");
        co_return;
    }
    // The error ends here as a log record, so the join sees a normal finish.
    if (auto started = co_await h.start_core(); !started)
        NV_LOG_ERROR(Core, "core start failed: {}", started.error().render());
}

runtime::Task<void> tray_activity(const BackgroundServiceHooks& b) {
    if (notify::is_exiting()) {
        NV_LOG_DEBUG(Tray, "应用正在退出，跳过托盘初始化");
        co_return;
    }
    if (!b.create_tray) {
        skipped("tray");
        co_return;
    }
    if (auto created = co_await b.create_tray(); !created) {
        NV_LOG_WARN(Tray,
                    "System tray creation failed: {}, Application will continue running without tray icon",
                    created.error().render());
    } else {
        NV_LOG_INFO(Tray, "System tray created successfully");
    }
}

runtime::Task<void> profile_timer_activity(const BackgroundServiceHooks& b) {
    if (b.profile_timer) {
        co_await b.profile_timer();
    } else {
        skipped("profile timer");
    }
}

runtime::Task<void> hotkeys_activity(const BackgroundServiceHooks& b) {
    const config::Config* store = co_await config::global_config();
    // Only an explicit "off" keeps the hotkeys from being grabbed.
    const bool skip = store->pallow_draft().committed()->enable_global_hotkey == false;
    if (b.hotkeys) {
        co_await b.hotkeys(skip);
    } else {
        skipped("global hotkeys");
    }
}

runtime::Task<void> lightweight_activity(const BackgroundServiceHooks& b) {
    const config::Config* store = co_await config::global_config();
    auto settings = store->pallow_draft().committed();
    const bool automatic = settings->enable_auto_light_weight_mode.value_or(false);
    const bool silent = settings->enable_silent_start.value_or(false);
    // The two settings are independent: with both on, automatic mode is enabled first and
    // lightweight mode is then entered at once.
    if (automatic && b.enable_auto_lightweight) b.enable_auto_lightweight();
    if (silent && b.enter_lightweight) co_await b.enter_lightweight();
}

runtime::Task<void> auto_backup_activity(const BackgroundServiceHooks& b) {
    if (b.auto_backup) {
        co_await b.auto_backup();
    } else {
        skipped("automatic backups");
    }
}

runtime::Task<void> silent_updater_activity(const BackgroundServiceHooks& b) {
    NV_LOG_DEBUG(Setup, "Initializing silent updater...");
    // When an update was installed but no restart hook is set, or the restart hook returns,
    // control goes on to the background checks.
    if (b.offer_cached_update && co_await b.offer_cached_update()) {
        NV_LOG_INFO(Setup, "Update installed at startup, restarting...");
        if (b.restart_after_update) co_await b.restart_after_update();
    }
    if (b.spawn_background_updates) b.spawn_background_updates();
    NV_LOG_INFO(Setup, "Silent updater initialized");
}

// A fault in one activity must not cancel the others.
runtime::Task<void> guarded(runtime::Task<void> activity, std::string_view what) {
    try {
        co_await std::move(activity);
    } catch (...) {
        runtime::report_fault(what, std::current_exception());
    }
}

// The configuration start's last act: from here on the profile timer's
// start gate is open.
void finish_configuration_start() {
    g_resolve_done.store(true);
    // Only now may an overdue profile refresh: earlier it would race the first build.
    timer::mark_resolve_done();
}

}  // namespace

void set_config_start_hooks(ConfigStartHooks hooks) {
    g_hooks.set(std::move(hooks));
}

void spawn_config_start() {
    static std::once_flag once;
    // Once a start has been spawned, further calls return without spawning another.
    std::call_once(once, [] { runtime::spawn(init_config(), "configuration start"); });
}

bool resolve_done() {
    return g_resolve_done.load();
}

// The activities keep references into `h` while suspended, so the caller must keep it alive until
// the join ends. init_config does so with the copy in its own frame.
runtime::Task<void> init_background_services(const ConfigStartHooks& h) {
    using namespace boost::asio::experimental::awaitable_operators;
    const BackgroundServiceHooks& b = h.background;
    // Asio's && cancels the remaining operands when one of them throws. Each operand is therefore
    // wrapped in guarded, which reports the exception and finishes normally, so the join waits for
    // every activity to reach its end.
    co_await (guarded(start_core_activity(h), "core start") && guarded(tray_activity(b), "tray start") &&
              guarded(profile_timer_activity(b), "profile timer start") &&
              guarded(hotkeys_activity(b), "hotkey start") &&
              guarded(lightweight_activity(b), "lightweight start") &&
              guarded(auto_backup_activity(b), "automatic backup start") &&
              guarded(silent_updater_activity(b), "silent updater start"));
}

runtime::Task<void> init_config() {
    ConfigStartHooks h = g_hooks.get();
    NV_LOG_INFO(QuorvelRev, "Version: {}", kProductVersion);
    log_setup_failure(co_await init::migrate_profile_update_intervals());
    log_setup_failure(co_await run_startup_script());
    if (h.probe_service) {
        co_await h.probe_service();
    } else {
        skipped("service probe");
    }
    // Stays true when no init_defaults hook is installed, so only a failed run holds back
    // prepare_runtime below. ensure_runtime is called either way.
    bool defaults = true;
    if (h.init_defaults) {
        Status done = co_await h.init_defaults();
        log_setup_failure(done);
        defaults = done.has_value();
    } else {
        skipped("default chain items");
    }
    {
        const config::Config* store = co_await config::global_config();
        // With silent start the window waits until the user asks for it.
        const bool silent = store->pallow_draft().committed()->enable_silent_start.value_or(false);
        if (h.create_main_window) {
            co_await h.create_main_window(!silent);
        } else {
            skipped("main window");
        }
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
    if (h.ensure_runtime) {
        co_await h.ensure_runtime();
    } else {
        skipped("runtime configuration");
    }
    // The core is started in here, so the runtime configuration has to be dealt with before this
    // point. The tray update below in turn relies on the tray activity having ended.
    co_await init_background_services(h);
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    // Asked again although the tray activity asked already, because quitting may have begun while
    // the join was waiting.
    if (notify::is_exiting()) {
        NV_LOG_DEBUG(Tray, "应用正在退出，跳过托盘局部更新");
    } else if (h.update_tray) {
        log_setup_failure(co_await h.update_tray());
    }
    finish_configuration_start();
}

}  // namespace norvane::app
