#include "src/app/setup.hpp"

#include <cstdio>
#include <future>

#include <fmt/format.h>

#include <mutex>

#include "libs/controller/mihomo.hpp"
#include "libs/controller/ws_registry.hpp"
#include "libs/logging/logger.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/sysproxy/windows_calls.hpp"
#include "src/app/app_control_hooks.hpp"
#include "src/app/config_start.hpp"
#include "src/app/desktop.hpp"
#include "src/app/init/first_run.hpp"
#include "src/app/lightweight_mode.hpp"
#include "src/app/main_window.hpp"
#include "src/app/profile_services.hpp"
#include "src/app/service_mode_setup.hpp"
#include "src/app/settings_patch.hpp"
#include "src/app/startup_defaults.hpp"
#include "src/app/update_services.hpp"
#include "src/config/clash.hpp"
#include "src/config/config.hpp"
#include "src/config/settings/pallow_template.hpp"
#include "src/core/auto_backup/auto_backup.hpp"
#include "src/core/backup/restore.hpp"
#include "src/core/hotkey/hotkeys.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/manager/startup.hpp"
#include "src/core/notify/desktop_notification.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/runstate/run_state.hpp"
#include "src/core/service/service_mode.hpp"
#include "src/core/sysopt/controller.hpp"
#include "src/core/timer/profile_timer.hpp"
#include "src/core/tray/tray.hpp"
#include "src/enhance/chain/activation_plan.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/feat/listener/proxy_ports.hpp"
#include "src/feat/proxy/proxy_env.hpp"
#include "src/feat/proxy/restart.hpp"
#include "src/feat/proxy/settings_actions.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/platform/clipboard.hpp"
#include "src/platform/desktop_open.hpp"
#include "src/platform/desktop_proxy.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/notify/notice_sink.hpp"
#include "src/utils/results/result_encodings.hpp"
#include "src/utils/scheme/url_scheme.hpp"
#include "src/utils/server/state.hpp"

namespace norvane::app {

namespace {

constexpr shell::Rgba kLightBackground{0xF5, 0xF5, 0xF5, 0xFF};
constexpr shell::Rgba kDarkBackground{0x2E, 0x30, 0x3D, 0xFF};

// Runs before the page so that its first paint already has the theme's colours.
constexpr std::string_view kInitScriptBody = R"JS(
(function () {
  console.log("[norvane] 窗口初始化脚本开始执行");
  var darkBg = "#2E303D";
  var lightBg = "#F5F5F5";
  try {
    var colors = window.__PALLOW_INITIAL_THEME_COLORS;
    if (colors && typeof colors === "object" && typeof colors.darkBg === "string" &&
        typeof colors.lightBg === "string") {
      darkBg = colors.darkBg;
      lightBg = colors.lightBg;
    }
  } catch (error) {
    console.warn("[norvane] 读取初始主题颜色失败:", error);
  }
  var prefersDark = false;
  try {
    prefersDark = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  } catch (error) {
    console.warn("[norvane] 读取系统主题失败:", error);
  }
  var mode = typeof window.__PALLOW_INITIAL_THEME_MODE === "string" ? window.__PALLOW_INITIAL_THEME_MODE : "system";
  var theme = prefersDark ? "dark" : "light";
  if (mode === "dark") theme = "dark";
  if (mode === "light") theme = "light";
  var dark = theme === "dark";
  var background = dark ? darkBg : lightBg;
  var text = dark ? "#ffffff" : "#333";
  var root = document.documentElement;
  if (root) {
    root.dataset.theme = theme;
    root.style.setProperty("--bg-color", background);
    root.style.setProperty("--text-color", text);
    root.style.colorScheme = dark ? "dark" : "light";
    root.style.color = text;
  }
  var paintBody = function () {
    if (document.body) document.body.style.color = text;
  };
  if (document.readyState !== "loading") {
    paintBody();
  } else {
    document.addEventListener("DOMContentLoaded", paintBody);
  }
  try {
    localStorage.setItem("pallow-theme-mode-cache", theme);
  } catch (error) {
    console.warn("[norvane] 缓存主题模式失败:", error);
  }
  console.log("[norvane] 窗口初始化脚本执行完成");
})();
)JS";

}  // namespace

MainWindowTheme main_window_theme(const std::optional<std::string>& theme_mode) {
    if (theme_mode == "light") return {"light", kLightBackground, shell::Theme::Light};
    if (theme_mode == "dark") return {"dark", kDarkBackground, shell::Theme::Dark};
    // The desktop's own light/dark choice is not read here: the window starts
    // dark and the page's script sets the real colours before its first paint.
    return {"system", kDarkBackground, std::nullopt};
}

std::string main_window_init_script(std::string_view mode) {
    return fmt::format(
        "window.__PALLOW_INITIAL_THEME_MODE = \"{}\";\n"
        "window.__PALLOW_INITIAL_THEME_COLORS = {{ darkBg: \"#2E303D\", lightBg: \"#F5F5F5\" }};\n{}",
        mode, kInitScriptBody);
}

shell::WindowSettings main_window_settings(const config::IPallow& app_settings) {
    const MainWindowTheme theme = main_window_theme(app_settings.theme_mode);
    shell::WindowSettings settings;
    settings.label = std::string(kMainWindowLabel);
    settings.url_path = config::start_page_route(app_settings);
    settings.title = "Norvane";
    settings.width = 940;
    settings.height = 700;
    settings.min_width = 520;
    settings.min_height = 520;
    settings.visible = false;
    settings.decorations = true;
    settings.centered = true;
    settings.initialization_script = main_window_init_script(theme.mode);
    settings.theme = theme.window_theme;
    settings.background = theme.background;
    settings.on_page_load = &on_main_window_page_load;
    settings.on_refused_navigation = &on_main_window_refused_navigation;
    return settings;
}

void log_failed_step(logging::LogType tag, const Failure& failure) {
    std::string message = fmt::format("[{}] {}", logging::log_type_text(tag), failure.message());
    logging::emit(
        logging::Record{logging::Level::Error, "app", __FILE__, __FILE__, __LINE__, std::move(message)});
}

void on_main_window_refused_navigation(shell::Window&, std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) return;
    if (auto opened = platform::open_link_with_desktop(url); !opened)
        log_failed_step(logging::LogType::Window, opened.error());
}

void on_main_window_page_load(shell::Window& window, std::string_view, shell::PageLoadEvent event) {
    if (event == shell::PageLoadEvent::Started) {
        // A reloaded page can no longer read the streams it opened.
        if (auto app = handle::app_handle_if_set()) {
            if (auto mihomo = app->state<controller::Mihomo>()) {
                controller::cancel_window_streams(*mihomo, window.label());
            }
        }
        return;
    }
    if (event != shell::PageLoadEvent::Finished) return;
    if (auto shown = window.show(); !shown) log_failed_step(logging::LogType::Window, shown.error());
    if (auto focused = window.set_focus(); !focused)
        log_failed_step(logging::LogType::Window, focused.error());
}

logging::LoggerConfig logger_config_from_settings(const config::IPallow& settings,
                                                  const std::filesystem::path& log_dir,
                                                  const std::filesystem::path& sidecar_log_dir) {
    logging::LoggerConfig config;
    config.level = logging::settings_log_level(
        settings.app_log_level ? std::optional<std::string_view>(*settings.app_log_level) : std::nullopt);
    config.log_dir = log_dir;
    config.sidecar_log_dir = sidecar_log_dir;
    config.max_size_kib = settings.app_log_max_size.value_or(logging::kDefaultMaxSizeKib);
    config.max_count =
        static_cast<std::size_t>(settings.app_log_max_count.value_or(logging::kDefaultMaxCount));
    return config;
}

// Starts the application log in the home folder's "logs", then the core-output
// log, with the level and limits of the settings; records from before are
// written into the file when it starts.
void start_logging(const config::IPallow& settings) {
    auto log_file = dirs::app_log_path();
    if (!log_file) {
        log_failed_step(logging::LogType::Setup, log_file.error());
        return;
    }
    auto sidecar = dirs::sidecar_log_dir();
    if (!sidecar) {
        log_failed_step(logging::LogType::Setup, sidecar.error());
        return;
    }
    logging::LoggerConfig config = logger_config_from_settings(settings, log_file->parent_path(), *sidecar);
    std::error_code ec;
    std::filesystem::create_directories(config.log_dir, ec);
    if (auto started = logging::init_logger(config); !started) {
        log_failed_step(logging::LogType::Setup, started.error());
        return;
    }
    logging::apply_logger_config(config);
    if (auto built = logging::build_file_logger(logging::build_log_file_spec(logging::LogKind::CoreOutput));
        !built) {
        log_failed_step(logging::LogType::Setup, built.error());
        return;
    }
    logging::install_panic_hook();
}

// What the embedded server needs from the rest of the program: the PAC
// script and port from the settings, and the main window for a hand-over.
void install_local_service_hooks() {
    server::set_pac_source([]() -> runtime::Task<server::PacInputs> {
        const config::Config* store = co_await config::global_config();
        server::PacInputs inputs;
        inputs.template_text = store->pallow_draft().committed()->pac_file_content.value_or(
            std::string(config::kDefaultPacScript));
        // A port moved for this run by the fallback is the one the core listens on.
        inputs.mixed_port = co_await config::configured_mixed_port();
        co_return inputs;
    });
    // A second start asks for the window: out of lightweight mode, or shown
    // (built first when a silent start left none).
    server::set_window_restorer(
        server::WindowRestorer{[]() -> runtime::Task<bool> { co_return co_await exit_lightweight_mode(); },
                               []() -> runtime::Task<void> { (void)co_await show_main_window(); }});
}

// A wait of the core manager the environment may shorten or lengthen (tests
// do); a value that is not a number of milliseconds is ignored, and said so.
static void environment_wait(const char* name, std::chrono::steady_clock::duration& wait) {
    auto named = platform::environment_milliseconds(name);
    if (!named) {
        NV_LOG_WARN(Setup, "{}", named.error().message());
        return;
    }
    if (*named) wait = **named;
}

// The program's core manager: the controller client of the shell's plugin,
// run-state changes published to the page, the service through its port.
static void install_core_manager(std::weak_ptr<shell::App> weak) {
    manager::CoreManagerOptions options;
    environment_wait("NORVANE_CORE_STOP_WAIT_MS", options.stop_wait);
    environment_wait("NORVANE_CORE_READY_LIMIT_MS", options.readiness_limit);
    options.controller = [weak]() -> std::shared_ptr<controller::Mihomo> {
        auto app = weak.lock();
        return app ? app->state<controller::Mihomo>() : nullptr;
    };
    // The same answer the run state and the TUN checks give: root is the administrator.
    options.is_admin = [] { return platform::running_as_administrator(); };
    // After a start the saved node choices are put back; the start waits for
    // them a little and goes on without them after that.
    options.restore_selected_nodes = []() -> runtime::Task<void> {
        constexpr auto kRestoreWait = std::chrono::seconds(3);
        auto done = chain::spawn_selected_nodes_activation(true);
        if (!co_await runtime::with_timeout(done.wait(), kRestoreWait)) {
            NV_LOG_INFO(Core, "selected nodes were not restored within {} s; going on without them",
                        kRestoreWait.count());
        }
    };
    options.bump_selected_nodes_generation = [] { feat::selected_nodes_generation().fetch_add(1); };
    // One run-state record for the manager and the service operations; the
    // front-end always receives its full snapshot.
    options.publish = [](const manager::RunStateSnapshot&) { runstate::run_state().publish(); };
    // The system proxy follows the core: written after a start, reset before a stop.
    options.proxy =
        manager::SystemProxyHooks{&sysopt::apply_system_proxy, &sysopt::reapply_system_proxy_and_guard,
                                  &sysopt::reset_system_proxy_with_retry, &sysopt::stop_proxy_guard,
                                  &sysopt::release_system_proxy_after_core_end};
    options.service = manager::core_service_port();
    auto core_manager = manager::CoreManager::create(std::move(options));
    // The tooltip follows the core's start: under way, then failed with its
    // cause or gone; a tray still being made gets it with its first tooltip.
    core_manager->set_start_note_listener([] {
        auto app = handle::app_handle_if_set();
        if (app && app->tray()) runtime::spawn(tray::update_tray_tooltip(), "tray tooltip");
    });
    core_manager->run_state().attach([] { return runstate::run_state().facts(); },
                                     [](const std::function<void(manager::RunStateSnapshot&)>& change) {
                                         return runstate::run_state().edit_facts(change);
                                     });
    manager::set_core_manager(std::move(core_manager));
}

// The features that change ports, settings or restore backups reach the core
// and the system proxy through these hooks.
static void install_feature_hooks() {
    feat::PortCoreHooks ports;
    ports.claim_update = [] { return static_cast<bool>(manager::core_manager()->try_begin_update()); };
    ports.end_update = [] { manager::core_manager()->release_update_flag(); };
    // The ports the user chose (or the ones put back) run as they are: a
    // port another program took meanwhile is the save's conflict to report.
    ports.restart_core = []() -> runtime::Task<Status> {
        co_return co_await manager::core_manager()->restart_core_inner(manager::BusyPort::Keep);
    };
    ports.start_core = []() -> runtime::Task<Status> {
        co_return co_await manager::core_manager()->start_core_and_apply_proxy(manager::BusyPort::Keep);
    };
    feat::set_port_core_hooks(std::move(ports));

    feat::SettingsActionHooks settings;
    settings.run_state = [] { return manager::core_manager()->run_state().snapshot(); };
    settings.patch_settings = [](config::IPallow patch, bool save) {
        return patch_settings_with_effects(std::move(patch), save);
    };
    settings.main_window_away = [] { return main_window_away(); };
    settings.notify_system_proxy_failed = [] {
        notify::send_desktop_notification({notify::NotificationEvent::Kind::SystemProxyFailed});
    };
    feat::set_settings_action_hooks(std::move(settings));
    // Spawned so that a publication never waits for the settings lock the check takes.
    runstate::run_state().set_tun_check([] { runtime::spawn(feat::apply_tun_mode(), "tun check"); });

    backup::RestoreHooks restore;
    restore.apply_system_proxy = &sysopt::apply_system_proxy;
    restore.reapply_system_proxy_and_guard = &sysopt::reapply_system_proxy_and_guard;
    // The restored settings were saved already; their effects apply as one patch.
    restore.patch_settings = [](config::IPallow restored) {
        return feat::patch_pallow_config_locked(std::move(restored), true);
    };
    backup::set_restore_hooks(std::move(restore));
}

// The proxy environment text reaches the clipboard on the main thread.
static void install_clipboard_writer() {
    feat::set_clipboard_writer([](std::string text) -> runtime::Task<Status> {
        auto app = handle::app_handle_if_set();
        if (!app) co_return fail("App handle not initialized");
        auto done = std::make_shared<std::promise<Status>>();
        std::future<Status> result = done->get_future();
        auto posted = app->post([text = std::move(text), done = std::move(done)] {
            done->set_value(platform::write_clipboard_text(text));
        });
        if (!posted) co_return fail(posted.error());
        co_return co_await runtime::run_blocking([result = std::move(result)]() mutable -> Status {
            try {
                return result.get();
            } catch (const std::future_error&) {
                return fail("the desktop shell has stopped");
            }
        });
    });
}

// Settings changes from the page, the tray and the hotkeys run through the
// patch transaction, whose effects reach the system proxy and the platform.
static Status install_settings_patch() {
    SettingsEffectHooks effects;
    effects.try_begin_update = [] { return manager::core_manager()->try_begin_update(); };
    effects.release_update = [] { manager::core_manager()->release_update_flag(); };
    effects.restart_core = []() -> runtime::Task<Status> {
        auto core = manager::core_manager();
        if (auto generated = co_await config::generate_runtime_config(); !generated) co_return generated;
        const std::uint64_t before = core->readiness_generation();
        Status restarted = co_await core->restart_core_inner();
        const std::uint64_t after = core->readiness_generation();
        // The new configuration counts once a core runs with it.
        if (restarted || ((after & 1) && (!(before & 1) || after != before))) {
            auto runtime_doc = co_await config::Config::runtime();
            runtime_doc.commit();
        }
        co_return restarted;
    };
    // The settings patch already holds the running configuration's edit:
    // the new one is made in that edit and committed once the core runs it.
    effects.reload_core = []() -> runtime::Task<Status> {
        if (auto generated = co_await config::generate_runtime_config(); !generated) co_return generated;
        auto outcome = co_await manager::core_manager()->validate_and_apply_runtime();
        if (!outcome) co_return fail(std::move(outcome.error()));
        if (outcome->status != enhance::ValidationOutcome::Status::Valid)
            co_return fail(ipc::display_validation_outcome(*outcome));
        co_return Status{};
    };
    effects.apply_system_proxy = [](bool enabled) -> runtime::Task<Status> {
        auto core = manager::core_manager();
        auto held = co_await core->lock_lifecycle();
        if (enabled) co_return co_await core->apply_proxy_after_start();
        if (auto written = co_await sysopt::apply_system_proxy(); !written) co_return written;
        co_return co_await sysopt::reapply_system_proxy_and_guard();
    };
    effects.describe_rollback_failure = &manager::describe_rollback_failure;
    effects.core_runs_in_service = [] {
        return manager::core_manager()->running_mode() == runstate::RunningMode::Service;
    };
    effects.update_service_writer = [](std::uint64_t max_size,
                                       std::uint64_t max_count) -> runtime::Task<Status> {
        auto mode = service::service_mode();
        if (!mode) co_return fail("service mode is not installed");
        co_return co_await mode->update_service_writer(max_size, max_count);
    };
    effects.is_admin = [] { return platform::running_as_administrator(); };
    effects.update_tray_menu = [] { return tray::update_tray_menu(); };
    effects.update_tray_icon = [] { return tray::update_tray_icon(); };
    effects.update_tray_tooltip = [] { runtime::spawn(tray::update_tray_tooltip(), "tray tooltip"); };
    effects.set_auto_lightweight = [](bool on) {
        if (on) {
            enable_auto_lightweight_mode();
        } else {
            disable_auto_lightweight_mode();
        }
    };
    effects.set_tray_menu_on_left_click = [](bool on) -> Status {
        auto app = handle::app_handle_if_set();
        auto icon = app ? app->tray() : nullptr;
        if (!icon) return fail("Failed to get main tray");
        return icon->set_show_menu_on_left_click(on);
    };
    set_settings_effect_hooks(std::move(effects));
    return install_desktop_actions();
}

// The configuration start's steps as the program runs them: the window, the
// runtime configuration and the core in the start's own order, then the
// joined background services.
static void install_config_start() {
    ConfigStartHooks start;
    start.probe_service = &probe_service_at_start;
    start.disable_tun_without_service = [] { return disable_tun_without_service(runstate::run_state()); };
    start.init_defaults = [] { return init_config_defaults(); };
    start.create_main_window = [](bool should_create) -> runtime::Task<void> {
        (void)co_await create_main_window(should_create);
    };
    start.prepare_runtime = []() -> runtime::Task<Status> {
        // Before the port is judged: a core an earlier run left holds it.
        co_await manager::core_manager()->end_leftover_cores();
        co_return co_await manager::prepare_startup_runtime();
    };
    start.ensure_runtime = [] { return manager::ensure_runtime_config(); };
    start.start_core = []() -> runtime::Task<Status> {
        co_await manager::run_core_startup(manager::core_manager());
        co_return Status{};
    };
    BackgroundServiceHooks& background = start.background;
    background.create_tray = []() -> runtime::Task<Status> {
        if (notify::is_exiting()) {
            NV_LOG_DEBUG(Tray, "应用正在退出，跳过托盘创建");
            co_return Status{};
        }
        NV_LOG_INFO(Tray, "正在从AppHandle创建系统托盘");
        auto app = handle::app_handle_if_set();
        auto icon = app ? app->tray() : nullptr;
        if (!icon) co_return fail("the desktop offers no tray");
        const config::Config* store = co_await config::global_config();
        const bool menu_on_left_click = store->pallow_draft().committed()->tray_event == "tray_menu";
        if (auto set = icon->set_show_menu_on_left_click(menu_on_left_click); !set) co_return set;
        if (auto shown = co_await tray::update_tray_icon(); !shown) co_return shown;
        // The tray's own items (Exit among them) and the tooltip from the
        // first moment, while the core may still take its time to start;
        // the proxy groups follow once the start has run.
        if (auto first = co_await tray::update_tray_menu(false); !first) co_return first;
        co_await tray::update_tray_tooltip();
        co_return Status{};
    };
    background.profile_timer = [] { return timer::init_profile_timer(); };
    background.hotkeys = [](bool skip) -> runtime::Task<void> {
        (void)co_await hotkey::init_global_hotkeys(skip);
    };
    background.enable_auto_lightweight = &enable_auto_lightweight_mode;
    background.enter_lightweight = []() -> runtime::Task<void> { (void)co_await enter_lightweight_mode(); };
    background.auto_backup = []() -> runtime::Task<void> {
        auto_backup::start_auto_backups();
        co_return;
    };
    background.offer_cached_update = &offer_cached_update_at_start;
    background.restart_after_update = &feat::restart_application;
    background.spawn_background_updates = &spawn_background_update_task;
    // The first menu does not wait for the core; the full one follows.
    start.update_tray = []() -> runtime::Task<Status> {
        if (auto first = co_await tray::update_tray_menu(false); !first) co_return first;
        runtime::spawn(
            []() -> runtime::Task<void> {
                if (auto full = co_await tray::update_tray_menu(); !full)
                    log_failed_step(logging::LogType::Tray, full.error());
            }(),
            "tray menu");
        if (auto icon = co_await tray::update_tray_icon(); !icon) co_return icon;
        co_await tray::update_tray_tooltip();
        co_return Status{};
    };
    set_config_start_hooks(std::move(start));
}

void report_setup_fault(std::string_view stage, std::string_view message) {
    std::fputs(fmt::format("[quorvel] panic during app setup ({}), continuing in degraded mode: {}\n", stage,
                           message)
                   .c_str(),
               stderr);
    std::fflush(stderr);
    NV_LOG_ERROR(Setup, "setup 阶段 panic（{}）—— 降级继续启动: {}", stage, message);
}

bool run_setup_stage(std::string_view stage, const std::function<Status()>& body) {
    try {
        if (Status done = body(); !done) {
            report_setup_fault(stage, done.error().render());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        report_setup_fault(stage, e.what());
    } catch (...) {
        report_setup_fault(stage, "unknown panic payload");
    }
    return false;
}

namespace {

// Start-up jobs that wait on the system: the URL scheme and the check that
// the embedded server got its port.
void spawn_resolve_startup_jobs() {
    runtime::spawn(
        []() -> runtime::Task<void> {
            auto registered = co_await runtime::run_blocking([] { return scheme::register_url_scheme(); });
            if (!registered) log_failed_step(logging::LogType::Setup, registered.error());
            co_await runtime::run_blocking([] { server::check_embedded_server_reserved(); });
        }(),
        "resolve startup jobs");
}

// Everything the rest of the start relies on; a failing step is logged and
// the next one runs, except the application handle, without which nothing
// here can work.
Status setup_pre_init(shell::App& app) {
    // Before anything that sends events or reaches windows can run.
    if (auto set = handle::set_app_handle(app.shared_from_this()); !set) return set;
    // The system-proxy writes go to the desktop's proxy settings.
    sysproxy::install_windows_calls(platform::desktop_proxy::make_desktop_calls());
    install_desktop_services(app);
    // The icon itself appears with its first menu, after the window's start.
    if (auto icon = app.tray()) {
        icon->set_menu_handler([](std::string id) { tray::on_tray_menu_event(id); });
        icon->set_activate_handler([] { tray::on_tray_icon_event(); });
    }
    install_clipboard_writer();
    if (auto actions = install_settings_patch(); !actions) return actions;
    install_config_start();
    notify::set_notice_sink(&notify::send_notice);
    // The work folders and first-run files, then the configuration store,
    // before logging writes into the home folder.
    if (auto files = runtime::global().block_on(init::init_app_files()); !files) {
        log_failed_step(logging::LogType::Setup, files.error());
    }
    const config::Config* store = runtime::global().block_on(config::global_config());
    start_logging(*store->pallow_draft().committed());
    // Files that fail to parse are announced to the page from now on.
    files::set_yaml_syntax_error_notice([](std::string_view, std::string_view message) {
        notify::send_notice(notify::NoticeStatus::ConfigValidateYamlSyntaxError, message);
    });
    // Changes the configuration store makes on its own reach the page.
    config::set_config_hooks({[](config::RefreshKind kind) {
                                  notify::announce_frontend_refresh(static_cast<notify::RefreshKind>(kind));
                              },
                              {}});
    // The installed resources are found through the shell from now on.
    std::weak_ptr<shell::App> weak = app.weak_from_this();
    dirs::set_resource_dir_provider([weak]() -> Result<std::filesystem::path> {
        auto app = weak.lock();
        if (!app) return fail("App handle not initialized");
        return app->resource_dir();
    });
    install_local_service_hooks();
    install_update_services(weak);
    install_startup_update_question(weak);
    install_core_manager(weak);
    install_feature_hooks();
    install_app_control_hooks();
    install_profile_services(app);
    start_profile_background_work(platform::process_arguments());
    return {};
}

}  // namespace

Status setup_app(shell::App& app) {
    // A fault in one stage is reported and the start goes on: the shell is
    // never failed by its setup hook.
    run_setup_stage("pre-init", [&app] { return setup_pre_init(app); });
    run_setup_stage("window-core", [] {
        spawn_resolve_startup_jobs();
        return Status{};
    });
    // The window, the core and the background services follow in the
    // configuration start, once the event loop runs.
    return {};
}

}  // namespace norvane::app
