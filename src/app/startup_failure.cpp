/*
 * Reports a failed start and hands back exit code 1. report_startup_failure writes to stderr, then
 * appends to the log, and shows the box last because its text depends on whether the log was
 * written. report_refused_data_folder uses the same outputs but leaves the log alone. The outputs
 * are callbacks in StartupReport, so a caller can replace them. Control characters are escaped for
 * stderr and the log, while the box callbacks get the message as it is.
 */
#include "src/app/startup_failure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/trace/log_file.hpp"
#include "src/platform/folders.hpp"
#include "src/platform/message_box.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {

namespace fs = std::filesystem;

StartupReport StartupReport::system() {
    return StartupReport{
        [](std::string_view line) {
            // A string_view need not end in a null byte, so the length is passed along.
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        },
        [](std::string_view title, std::string_view text) { platform::show_error_message_box(title, text); },
        [](std::string_view title, std::string_view text, std::string_view details) {
            platform::show_error_details_box(title, text, details);
        },
    };
}

std::string quote_path(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string format_startup_log_line(std::chrono::system_clock::time_point when, std::string_view message) {
    using namespace std::chrono;
    std::time_t seconds = system_clock::to_time_t(when);
    auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
    if (millis < 0) millis += 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    // One line whatever the failure holds (a name or a reply another party chose).
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] ERROR [Startup] {}\n",
                       local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec, millis, codec::escape_controls(message));
}

namespace {

// Each step adds its own context to the failure, so the report tells a folder that could not be
// made from a log that could not be opened or written.
Status append_line(const fs::path& path, std::string_view line) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return fail("startup log has no parent directory");
    if (auto made = platform::create_private_dirs(parent); !made)
        return fail(
            Failure::from_error_code(made.error().code()).context("failed to create startup log directory"));

    auto opened = trace::open_log_for_append(path);
    if (!opened) return fail(opened.error().context("failed to open startup log"));
    int fd = *opened;
    // write() may take fewer bytes than asked: if 40 of 60 go out, the next call sends the 20 from
    // offset 40. A call interrupted by a signal is repeated with the same range.
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may overwrite errno, so the write's error is saved first.
            int err = errno;
            ::close(fd);
            return fail(Failure::from_errno(err).context("failed to write startup log"));
        }
        written += static_cast<std::size_t>(n);
    }
    // Some write errors surface only at close, so the line counts as logged only once this
    // succeeds.
    if (::close(fd) != 0) return fail(Failure::from_errno(errno).context("failed to write startup log"));
    return {};
}

}  // namespace

Result<fs::path> write_startup_log(std::string_view message) {
    auto home = dirs::app_home_dir();
    // No path exists yet at this point, so this failure goes out without the "startup log" context
    // that later ones carry.
    if (!home) return fail(home.error());
    fs::path path = *home / "logs" / "startup.log";
    auto appended = append_line(path, format_startup_log_line(std::chrono::system_clock::now(), message));
    if (!appended) return fail(appended.error().context(fmt::format("startup log {}", quote_path(path))));
    return path;
}

int report_refused_data_folder(std::string_view message, const StartupReport& report) {
    // The reason is laid out in lines of its own (a command, then the list).
    report.write_stderr(
        fmt::format("[quorvel] {}\n", codec::escape_controls(message, codec::LineFeeds::Keep)));
    // For "a\n\nb" the split is 1: the text gets "a" and the details start at 3 with "b". Without
    // a blank line the split is npos, and substr(0, npos) keeps the whole message.
    const std::size_t split = message.find("\n\n");
    const std::string text = fmt::format("Quorvel could not start.\n\n{}", message.substr(0, split));
    if (split == std::string_view::npos)
        report.show_message_box(kStartupFailedTitle, text);
    else
        report.show_details_box(kStartupFailedTitle, text, message.substr(split + 2));
    return 1;
}

int report_startup_failure(const Failure& failure, const StartupReport& report) {
    const std::string message = failure.render();
    report.write_stderr(fmt::format("[quorvel] startup failed: {}\n", codec::escape_controls(message)));
    std::string text;
    // stderr already has the reason by now, so it is out even if logging fails. A log failure
    // changes the box text and adds a stderr line, but not the exit code.
    if (auto log = write_startup_log(message)) {
        text = fmt::format("Quorvel could not start.\n\n{}\n\nDiagnostic log:\n{}", message, log->string());
    } else {
        const std::string reason = log.error().render();
        report.write_stderr(
            fmt::format("[quorvel] failed to write startup log: {}\n", codec::escape_controls(reason)));
        text = fmt::format("Quorvel could not start.\n\n{}\n\nThe diagnostic log could not be written:\n{}",
                           message, reason);
    }
    report.show_message_box(kStartupFailedTitle, text);
    return 1;
}

}  // namespace norvane::app
