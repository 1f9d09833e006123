#pragma once
// The core's own log: lines on stdout in the core's format (filtered by the
// configured level) and events for the /logs streams (filtered per stream).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::stub_core {

enum class LogLevel { debug = 0, info = 1, warning = 2, error = 3, silent = 4 };

// Exactly "debug", "info", "warning", "error" or "silent".
std::optional<LogLevel> parse_log_level(std::string_view text);
std::string_view log_level_name(LogLevel level);

struct LogEvent {
    LogLevel level;
    std::string text;
    std::chrono::system_clock::time_point time;
};

// One /logs stream's queue of events at or above its level.
class LogSubscription {
public:
    LogSubscription(boost::asio::any_io_executor ex, LogLevel min) : min_(min), signal_(ex) {}
    // Waits for the next event; nothing when the subscription was closed.
    boost::asio::awaitable<std::optional<LogEvent>> next();
    void push(const LogEvent& e);
    void close();
    LogLevel min() const { return min_; }

private:
    LogLevel min_;
    bool closed_ = false;
    std::deque<LogEvent> queue_;
    boost::asio::steady_timer signal_;
};

class CoreLog {
public:
    static CoreLog& instance();

    void set_level(LogLevel level) { level_ = level; }
    LogLevel level() const { return level_; }
    // Lines for a terminal ("INFO[0000] ...") instead of key=value form.
    void set_terminal(bool on) { terminal_ = on; }

    void debug(std::string text) { write(LogLevel::debug, std::move(text)); }
    void info(std::string text) { write(LogLevel::info, std::move(text)); }
    void warn(std::string text) { write(LogLevel::warning, std::move(text)); }
    void error(std::string text) { write(LogLevel::error, std::move(text)); }
    void write(LogLevel level, std::string text);
    // Always printed, whatever the level; the caller exits afterwards.
    void fatal(const std::string& text);

    std::shared_ptr<LogSubscription> subscribe(boost::asio::any_io_executor ex, LogLevel min);
    void unsubscribe(const std::shared_ptr<LogSubscription>& sub);

    // The formatted stdout line for an event (without the newline).
    std::string format_line(std::string_view level_word, std::string_view text) const;

private:
    CoreLog();
    LogLevel level_ = LogLevel::info;
    bool terminal_ = false;
    std::chrono::steady_clock::time_point started_;
    std::vector<std::weak_ptr<LogSubscription>> subs_;
};

}  // namespace norvane::stub_core
