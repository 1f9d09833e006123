/*
 * Builds the text of log lines: a local-time stamp in brackets, an optional level word, and the
 * message. The stamp comes from one process-wide cache that holds the last millisecond's text, so
 * bursts of lines skip the calendar conversion. The formatting functions append to the caller's
 * string and add no line ending.
 */
#include "libs/trace/log_line.hpp"

#include <ctime>

#include <fmt/format.h>

namespace norvane::trace {

std::string format_log_stamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto since_epoch = when.time_since_epoch();
    // `floor` rounds down even before 1970, so the milliseconds stay in 0 to 999: -1 ms becomes
    // second -1 and 999 ms.
    auto secs = floor<seconds>(since_epoch);
    auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string LogStampCache::stamp(std::chrono::system_clock::time_point now) {
    long long millis = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::lock_guard lock(mutex_);
    // The stamp shows nothing finer than a millisecond, so equal counts mean equal text. The lock
    // keeps the count and text matched between threads.
    if (millis != millis_) {
        text_ = format_log_stamp(now);
        millis_ = millis;
    }
    return text_;
}

std::string cached_log_stamp(std::chrono::system_clock::time_point now) {
    // Never destroyed: the writer threads may format a line while the process exits.
    static LogStampCache* cache = new LogStampCache;
    return cache->stamp(now);
}

std::string cached_log_stamp() {
    return cached_log_stamp(std::chrono::system_clock::now());
}

void format_full_log_line(std::string& out, std::string_view stamp, Level level, std::string_view message) {
    out.append(stamp);
    out.append(level_upper(level));
    out.push_back(' ');
    out.append(message);
}

void format_bare_log_line(std::string& out, std::string_view stamp, std::string_view message) {
    out.append(stamp);
    out.append(message);
}

void format_full_log_line(std::string& out, Level level, std::string_view message) {
    format_full_log_line(out, cached_log_stamp(), level, message);
}

void format_bare_log_line(std::string& out, std::string_view message) {
    format_bare_log_line(out, cached_log_stamp(), message);
}

}  // namespace norvane::trace
