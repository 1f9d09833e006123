/*
 * Connects the updater and the core upgrader to the rest of the program through hooks, and starts
 * the background update work. install_update_services sets up both global objects;
 * spawn_update_services then uses the global updater, so it comes after. The question asked before
 * a cached update is kept separately under a mutex and has to be set before the spawned task
 * copies it. That question runs as a posted dialog while the asking side waits for the answer or
 * for the program's exit.
 */
#include "src/lib/update_services.hpp"

#include <future>
#include <memory>
#include <mutex>

#include "libs/i18n/i18n.hpp"
#include "libs/logging/logger.hpp"
#include "libs/shell/app.hpp"
#include "src/config/config.hpp"
#include "src/core/app_update/core_upgrade.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/service/installer.hpp"
#include "src/core/updater/updater.hpp"
#include "src/lib/app_context.hpp"
#include "src/lib/package_version.hpp"
#include "src/platform/message_box.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::lib {

namespace {

// Guards g_question, which is set by one caller and copied by the spawned update task.
std::mutex g_question_mutex;
std::function<bool(const std::string&)> g_question;

}  // namespace

void set_startup_update_question(std::function<bool(const std::string& version)> ask) {
    std::lock_guard lock(g_question_mutex);
    g_question = std::move(ask);
}

// "2.6.0+7" is shown as "2.6.0.7".
std::string format_update_version(std::string version) {
    // Only the first plus sign is replaced; a version without one is returned unchanged.
    if (auto plus = version.find('+'); plus != std::string::npos) version[plus] = '.';
    return version;
}

// Takes a weak reference so that the stored question does not keep the app alive; once the app is
// gone, the answer is false.
void install_startup_update_question(std::weak_ptr<shell::App> weak) {
    set_startup_update_question([weak](const std::string& version) -> bool {
        auto app = weak.lock();
        if (!app) return false;
        std::string body = i18n::translate("notifications.updateReady.body");
        const std::string shown = format_update_version(version);
        for (std::size_t at = body.find("{version}"); at != std::string::npos;
             at = body.find("{version}", at + shown.size())) {
            body.replace(at, std::string_view("{version}").size(), shown);
        }
        // The promise is shared with the posted dialog, which may still be open when this function
        // has given up waiting; its late answer then has a valid place to go.
        auto answer = std::make_shared<std::promise<bool>>();
        auto decided = answer->get_future();
        auto posted = app->post([answer, title = i18n::translate("notifications.updateReady.title"), body,
                                 yes = i18n::translate("notifications.updateReady.installNow"),
                                 no = i18n::translate("notifications.updateReady.later")] {
            answer->set_value(platform::ask_confirmation(title, body, yes, no));
        });
        // Drops the strong reference before the wait. Held any longer, it would keep the app alive
        // and weak.expired() below could not become true.
        app.reset();
        if (!posted) return false;
        // A program that ends while the question is open counts as "later".
        while (decided.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            if (weak.expired() || notify::is_exiting()) return false;
        }
        try {
            return decided.get();
        } catch (const std::future_error&) {
            return false;
        }
    });
}

void install_update_services() {
    auto settings = updater::build_updater_settings();
    // The running version must be filled in before the settings are moved into the updater below.
    settings.running_version = package_version();
    updater::UpdaterHooks hooks;
    hooks.notify_info = [](std::string message) { notify::send_notice(notify::NoticeStatus::Info, message); };
    // The exit clean-up before the installer runs: the documents are saved,
    // the core stopped (which resets the system proxy first) and the log
    // flushed, so the installer replaces files nothing holds.
    hooks.exit_cleanup = [] {
        runtime::global().block_on(config::save_all_configs());
        // Allows five seconds for the stop; a failure is logged and the clean-up goes on. The
        // flush comes last so that this record is written out too.
        if (auto stopped = manager::stop_program_core_blocking(std::chrono::seconds(5)); !stopped)
            NV_LOG_ERROR(Core, "failed to stop the core before the update: {}", stopped.error().render());
        logging::flush_logger();
    };
    updater::install_global_updater(std::move(settings), std::move(hooks));

    app_update::CoreUpgradeHooks core_hooks;
    // In service mode the new core goes to the privileged service through its
    // installer, for this one core.
    core_hooks.hand_to_service = [](std::filesystem::path core) -> runtime::Task<Status> {
        // A path that ends in a separator, such as "cores/", has an empty filename and would leave
        // the service entry without a name.
        if (core.filename().empty()) co_return fail("core has no filename");
        auto resources = dirs::app_resources_dir();
        if (!resources) co_return fail(std::move(resources.error()));
        auto installer = *resources / "quorvel-service-install";
        // The entry pairs the bare file name with the full path: "/tmp/new/core" gives {"core",
        // "/tmp/new/core"}.
        std::vector<service_ipc::CoreInstallEntry> cores{{core.filename().string(), core.string()}};
        auto prompt = i18n::translate("service.adminInstallPrompt");
        // Launching the installer blocks, so it runs through run_blocking and not on the
        // coroutine's own thread; the lambda takes copies of what it needs.
        auto installed = co_await runtime::run_blocking([installer, cores, prompt] {
            return service::launch_service_installer(installer, cores, true, prompt);
        });
        if (!installed) co_return fail(installed.error().failure);
        co_return Status{};
    };
    core_hooks.restart_core = []() -> runtime::Task<Status> {
        co_return co_await manager::core_manager()->restart_core_exclusive();
    };
    core_hooks.announce_refresh = [] { notify::announce_frontend_refresh(notify::RefreshKind::Clash); };
    app_update::install_global_core_upgrader(app_update::build_core_upgrade_settings(),
                                             std::move(core_hooks));
}

// Returns at once; the work goes on in the spawned task.
void spawn_update_services() {
    runtime::spawn(
        []() -> runtime::Task<void> {
            // The question is copied so that the lock is free while the dialog waits. If none was
            // set, an empty function is passed on.
            std::function<bool(const std::string&)> ask;
            {
                std::lock_guard lock(g_question_mutex);
                ask = g_question;
            }
            auto& updater = updater::global_updater();
            // A true result ends the task here, so the background checks do not start.
            if (co_await updater.offer_cached_update(ask)) co_return;
            co_await updater.background_update_task();
        }(),
        "update services");
}

}  // namespace norvane::lib
