#include "src/lib/update_services.hpp"

#include <mutex>

#include "libs/logging/logger.hpp"
#include "src/config/config.hpp"
#include "src/core/app_update/core_upgrade.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/updater/updater.hpp"
#include "src/lib/app_context.hpp"

namespace norvane::lib {

namespace {

std::mutex g_question_mutex;
std::function<bool(const std::string&)> g_question;

}  // namespace

void set_startup_update_question(std::function<bool(const std::string& version)> ask) {
    std::lock_guard lock(g_question_mutex);
    g_question = std::move(ask);
}

void install_update_services() {
    auto settings = updater::build_updater_settings();
    settings.running_version = std::string(kProductVersion);
    updater::UpdaterHooks hooks;
    hooks.notify_info = [](std::string message) { notify::send_notice(notify::NoticeStatus::Info, message); };
    // The exit clean-up before the installer runs: the documents are saved
    // and the log flushed. Stopping the core and resetting the system proxy
    // join here once the quit path has them.
    hooks.exit_cleanup = [] {
        runtime::global().block_on(config::save_all_configs());
        logging::flush_logger();
    };
    updater::install_global_updater(std::move(settings), std::move(hooks));

    app_update::CoreUpgradeHooks core_hooks;
    core_hooks.announce_refresh = [] { notify::announce_frontend_refresh(notify::RefreshKind::Clash); };
    app_update::install_global_core_upgrader(app_update::build_core_upgrade_settings(),
                                             std::move(core_hooks));
}

void spawn_update_services() {
    runtime::spawn(
        []() -> runtime::Task<void> {
            std::function<bool(const std::string&)> ask;
            {
                std::lock_guard lock(g_question_mutex);
                ask = g_question;
            }
            auto& updater = updater::global_updater();
            if (co_await updater.offer_cached_update(ask)) co_return;
            co_await updater.background_update_task();
        }(),
        "update services");
}

}  // namespace norvane::lib
