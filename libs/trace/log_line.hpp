#pragma once
// Line layouts of the two log files and their time stamp.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/trace/level.hpp"

namespace norvane::trace {

// "[%Y-%m-%d %H:%M:%S%.3f] " in local time.
std::string format_log_stamp(std::chrono::system_clock::time_point when);

// Keeps the last stamp and formats a new one only when the clock has moved
// to another millisecond.
class LogStampCache {
public:
    std::string stamp(std::chrono::system_clock::time_point now);

private:
    std::mutex mutex_;
    long long millis_ = -1;
    std::string text_;
};

// The process-wide stamp for the current time, or for a given time (writers
// with their own clock share the one cache).
std::string cached_log_stamp();
std::string cached_log_stamp(std::chrono::system_clock::time_point now);

// Stamp, level word in capitals, one blank, message (no line end).
void format_full_log_line(std::string& out, std::string_view stamp, Level level, std::string_view message);
// Stamp and message alone (no line end).
void format_bare_log_line(std::string& out, std::string_view stamp, std::string_view message);

// The same with the process-wide stamp of the current time.
void format_full_log_line(std::string& out, Level level, std::string_view message);
void format_bare_log_line(std::string& out, std::string_view message);

}  // namespace norvane::trace
