#pragma once
// The start-up failure path: when the program cannot start, the user learns
// why on stderr, in "startup.log" in the home folder's "logs" folder, and in
// a message box, and the process ends with exit code 1.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::app {

// Where the report goes; system() is stderr and the native message box.
struct StartupReport {
    std::function<void(std::string_view line)> write_stderr;
    std::function<void(std::string_view title, std::string_view text)> show_message_box;
    // A report with a list: the text on top, the list in a part that scrolls.
    std::function<void(std::string_view title, std::string_view text, std::string_view details)>
        show_details_box;

    static StartupReport system();
};

inline constexpr std::string_view kStartupFailedTitle = "Quorvel startup failed";

// Prints, logs and shows the failure (with its causes); returns exit code 1.
int report_startup_failure(const Failure& failure, const StartupReport& report = StartupReport::system());

// The same for a data folder the program refuses to use: nothing is written
// into it, so the report goes to stderr and the message box only.
// `message` is the whole reason, written after "[quorvel] " and shown; what
// follows its first blank line (the entries the refusal names) is shown in
// the box's part that scrolls.
int report_refused_data_folder(std::string_view message,
                               const StartupReport& report = StartupReport::system());

// Appends one line for the message to home/"logs"/"startup.log", creating
// the folder when missing, and returns the log's path.
Result<std::filesystem::path> write_startup_log(std::string_view message);

// "[2025-03-07 14:05:09.042] ERROR [Startup] {message}\n", local time.
std::string format_startup_log_line(std::chrono::system_clock::time_point when, std::string_view message);

// A path as log and failure texts show it: in double quotes, with
// backslashes and quotes escaped.
std::string quote_path(const std::filesystem::path& path);

}  // namespace norvane::app
