#pragma once
// The shell's setup hook and the main window it opens.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/logging/log.hpp"
#include "libs/logging/logger.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/window.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::app {

inline constexpr std::string_view kMainWindowLabel = "main";

// The main window's initial look from `theme_mode`: only "light" and "dark"
// (exactly) set the window's theme; anything else follows the system.
struct MainWindowTheme {
    std::string mode;
    shell::Rgba background;
    std::optional<shell::Theme> window_theme;
};
MainWindowTheme main_window_theme(const std::optional<std::string>& theme_mode);
// The script the main frame runs before the page: the initial theme and colours.
std::string main_window_init_script(std::string_view mode);

// The main window for these settings: the front-end at the `start_page`
// route, the theme's colours, hidden until its page has loaded.
shell::WindowSettings main_window_settings(const config::IPallow& settings);

// Shows and focuses the window once its page has finished loading.
void on_main_window_page_load(shell::Window& window, std::string_view url, shell::PageLoadEvent event);

// A link the main window refused: an http(s) link goes to the user's browser
// through the desktop's opener; anything else stays refused.
void on_main_window_refused_navigation(shell::Window& window, std::string_view url);

// Runs once while the shell is built and always succeeds: failed steps are
// logged, and a stage that cannot go on (the application handle is taken)
// is reported as a setup fault while the next stage still runs.
Status setup_app(shell::App& app);

// Reports a fault of a setup stage on stderr and in the log.
void report_setup_fault(std::string_view stage, std::string_view message);
// Runs one stage; a failure it returns or a fault it raises is reported.
// True when it ran to its end.
bool run_setup_stage(std::string_view stage, const std::function<Status()>& body);

// The logger's start settings from the settings document: level from
// app_log_level, rotation limits from app_log_max_size and app_log_max_count
// (128 KiB and 8 when unset).
logging::LoggerConfig logger_config_from_settings(const config::IPallow& settings,
                                                  const std::filesystem::path& log_dir,
                                                  const std::filesystem::path& sidecar_log_dir);

// A step whose failure is only logged: "[" + the tag's text + "] " + the
// failure's outermost message, at error level.
void log_failed_step(logging::LogType tag, const Failure& failure);

}  // namespace norvane::app
