/*
 * Fills the hooks of the updater and the core upgrader with calls into the configuration, the core
 * manager, the notices and the shell. The updater gets a clean-up for before an installer runs,
 * its undoing, and a splash window. Windows and dialogs are handled in closures posted to the App,
 * which is held weakly between uses so that waiting or queued work does not keep it alive. The
 * start-up question sits in a mutex-guarded global that the desktop sets and the offer copies.
 * install_update_services comes first, since the offer and the background task use the global
 * updater.
 */
#include "src/app/update_services.hpp"

#include <future>
#include <memory>
#include <mutex>

#include "libs/codec/json_string.hpp"
#include "libs/codec/text.hpp"
#include "libs/i18n/i18n.hpp"
#include "libs/logging/logger.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/window.hpp"
#include "src/config/config.hpp"
#include "src/core/app_update/core_upgrade.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/service/installer.hpp"
#include "src/core/updater/updater.hpp"
#include "src/app/app_context.hpp"
#include "src/app/package_version.hpp"
#include "src/platform/message_box.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {

namespace {

// Guards g_question, which one thread may set while the start-up offer copies it on another.
std::mutex g_question_mutex;
std::function<bool(const std::string&)> g_question;

}  // namespace

void set_startup_update_question(std::function<bool(const std::string& version)> ask) {
    std::lock_guard lock(g_question_mutex);
    g_question = std::move(ask);
}

// "2.6.0+7" is shown as "2.6.0.7".
std::string format_update_version(std::string version) {
    if (auto plus = version.find('+'); plus != std::string::npos) version[plus] = '.';
    return version;
}

// The installed question is a blocking call: it posts the dialog, then waits on a future for the
// answer. It must not be asked on the thread that runs posted work, because the dialog could not
// open while that thread waits here.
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
        // Shared by the closure and this call: when the wait below gives up, the dialog may still
        // be open and set its answer later, so the promise has to outlive this frame.
        auto answer = std::make_shared<std::promise<bool>>();
        auto decided = answer->get_future();
        auto posted = app->post([answer, title = i18n::translate("notifications.updateReady.title"), body,
                                 yes = i18n::translate("notifications.updateReady.installNow"),
                                 no = i18n::translate("notifications.updateReady.later")] {
            answer->set_value(platform::ask_confirmation(title, body, yes, no));
        });
        // The strong reference goes before the wait. Held on, it would keep the App alive, and
        // weak.expired() in the loop could not become true.
        app.reset();
        // A closure that was not accepted will not set the promise, so there is nothing to wait
        // for.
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

namespace {

// The label is the link between show and close: no window handle is kept, and close finds the
// window by this name.
constexpr std::string_view kSplashLabel = "update-splash";

// The splash page: a pulsing download symbol, the heading, the version and an
// endless progress bar, dark unless the desktop prefers light colours.
constexpr std::string_view kSplashPage = R"html(<head><meta charset="utf-8"><style>
*{margin:0;padding:0;box-sizing:border-box}
html,body{height:100%;overflow:hidden;user-select:none;-webkit-user-select:none;
font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
body{display:flex;flex-direction:column;align-items:center;justify-content:center;background:#1e1e2e;color:#cdd6f4}
svg{width:48px;height:48px;margin-bottom:16px;animation:pulse 2s ease-in-out infinite}
h1{font-size:16px;font-weight:600;margin-bottom:6px}
p{font-size:13px;color:#a6adc8;margin-bottom:20px}
.track{width:200px;height:4px;background:#313244;border-radius:2px;overflow:hidden;position:relative}
.fill{position:absolute;height:100%;background:#89b4fa;border-radius:2px;animation:slide 1.5s ease-in-out infinite}
@keyframes pulse{0%,100%{opacity:1}50%{opacity:.6}}
@keyframes slide{0%{left:0;width:0}50%{left:30%;width:40%}100%{left:100%;width:0}}
@media (prefers-color-scheme:light){body{background:#eff1f5;color:#4c4f69}.track{background:#dce0e8}
.fill{background:#1e66f5}p{color:#6c6f85}}
</style></head><body><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
stroke-linecap="round" stroke-linejoin="round"><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/>
<polyline points="7 10 12 15 17 10"/><line x1="12" y1="15" x2="12" y2="3"/></svg>
<h1>Installing Update...</h1><p>@VERSION@</p><div class="track"><div class="fill"></div></div></body>)html";

// The splash is a small window of the shell's own; its page is replaced by
// the splash markup once the window exists.
class DesktopUpdateSplash : public updater::UpdateSplash {
public:
    explicit DesktopUpdateSplash(std::weak_ptr<shell::App> app) : app_(std::move(app)) {}

    // The whole script is built before the post, so the closure only has to create the window and
    // run it.
    void show(const std::string& version) override {
        auto app = app_.lock();
        if (!app) return;
        std::string page(kSplashPage);
        std::string line = "v" + format_update_version(version);
        // The version comes from a signed manifest, but it is still text, not markup.
        std::string escaped = codec::xml_escape(line);
        // The marker is part of the constant page, so the search finds it. The version goes in
        // before the page becomes a string literal: the markup escaping belongs to the HTML, the
        // JSON escaping to the script around it.
        page.replace(page.find("@VERSION@"), std::string_view("@VERSION@").size(), escaped);
        std::string script = "document.documentElement.innerHTML = ";
        // The JSON form turns the page, with its quotes and line breaks, into one literal that can
        // stand on the right of the assignment.
        codec::append_json_string(script, page);
        script += ";";
        std::weak_ptr<shell::App> weak = app_;
        // The queue holds a weak reference only; if the App has ended before the closure runs,
        // there is no splash.
        auto posted = app->post([weak, script = std::move(script)] {
            auto app = weak.lock();
            if (!app) return;
            shell::WindowSettings settings;
            settings.label = std::string(kSplashLabel);
            settings.title = "Norvane - Updating";
            settings.width = 300;
            settings.height = 180;
            settings.centered = true;
            auto window = app->create_window(settings);
            if (!window) {
                NV_LOG_WARN(System, "failed to show the update splash: {}", window.error().render());
                return;
            }
            (void)(*window)->evaluate_script(script);
        });
        if (!posted) NV_LOG_WARN(System, "failed to show the update splash: {}", posted.error().render());
    }

    // Closing is posted just as showing is. When the splash was not created, the lookup finds
    // nothing and the call has no effect.
    void close() override {
        auto app = app_.lock();
        if (!app) return;
        std::weak_ptr<shell::App> weak = app_;
        (void)app->post([weak] {
            auto app = weak.lock();
            if (!app) return;
            if (auto window = app->get_window(kSplashLabel)) (void)window->destroy();
        });
    }

private:
    // Weak because the updater's hooks hold this splash; a strong reference would tie the App's
    // life to theirs.
    std::weak_ptr<shell::App> app_;
};

}  // namespace

std::shared_ptr<updater::UpdateSplash> make_update_splash(std::weak_ptr<shell::App> app) {
    return std::make_shared<DesktopUpdateSplash>(std::move(app));
}

void install_update_services(std::weak_ptr<shell::App> app) {
    auto settings = updater::build_updater_settings();
    settings.running_version = package_version();
    updater::UpdaterHooks hooks;
    hooks.notify_info = [](std::string message) { notify::send_notice(notify::NoticeStatus::Info, message); };
    // The exit clean-up before the installer runs: the documents are saved,
    // the core stopped (which resets the system proxy first) and the log
    // flushed, so the installer replaces files nothing holds.
    hooks.exit_cleanup = [] {
        runtime::global().block_on(config::save_all_configs());
        // The limit lies five seconds beyond the core's own stop wait, so a stop that uses its
        // full time is not cut off: a stop_wait of 10 s gives 15 s.
        const auto limit = manager::core_manager()->options().stop_wait + std::chrono::seconds(5);
        if (auto stopped = manager::stop_program_core_blocking(limit); !stopped)
            NV_LOG_ERROR(Core, "failed to stop the core before the update: {}", stopped.error().render());
        // Flushed last, so that an error from the stop above is written out too; a failed stop
        // does not end the clean-up.
        logging::flush_logger();
    };
    // An installer that did not start leaves the program running: the core
    // and the system proxy come back as the settings say.
    hooks.undo_exit_cleanup = [] {
        // Blocks until the start has finished. A failure ends in the log, as the hook returns
        // nothing.
        if (auto started = runtime::global().block_on(manager::core_manager()->start_core_and_apply_proxy());
            !started)
            NV_LOG_ERROR(Core, "failed to start the core again after the update: {}", started.error().render());
    };
    // The last use of app, which is moved from; a hook that needs it has to copy it before this
    // line.
    hooks.splash = make_update_splash(std::move(app));
    updater::install_global_updater(std::move(settings), std::move(hooks));

    app_update::CoreUpgradeHooks core_hooks;
    // In service mode the new core goes to the privileged service through its
    // installer, for this one core.
    core_hooks.hand_to_service = [](std::filesystem::path core) -> runtime::Task<Status> {
        // A path such as "/opt/core/" has an empty filename, and the entry below takes its name
        // from there.
        if (core.filename().empty()) co_return fail("core has no filename");
        auto resources = dirs::app_resources_dir();
        if (!resources) co_return fail(std::move(resources.error()));
        auto installer = *resources / "quorvel-service-install";
        std::vector<service_ipc::CoreInstallEntry> cores{{core.filename().string(), core.string()}};
        auto prompt = i18n::translate("service.adminInstallPrompt");
        // The installer call blocks, so run_blocking takes it out of the coroutine; the closure
        // has its own copies of the arguments.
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

runtime::Task<bool> offer_cached_update_at_start() {
    std::function<bool(const std::string&)> ask;
    {
        // Copied under the lock but asked without it: the user may take any time to answer, and a
        // mutex held over co_await would block the setter meanwhile and might be released on
        // another thread. An unset question goes on as an empty function.
        std::lock_guard lock(g_question_mutex);
        ask = g_question;
    }
    co_return co_await updater::global_updater().offer_cached_update(ask);
}

void spawn_background_update_task() {
    runtime::spawn(updater::global_updater().background_update_task(), "background update task");
}

}  // namespace norvane::app
