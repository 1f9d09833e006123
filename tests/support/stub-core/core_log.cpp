/*
 * Filters a message twice: against the configured level for stdout, and against the minimum of
 * each subscription for the streams, so a stream can receive debug events that stdout drops.
 * CoreLog::write prints first, then pushes a copy into the live subscriptions, where a coroutine
 * waiting in LogSubscription::next is woken and pops it. The log holds subscriptions by weak
 * pointer, so the subscriber has to keep the shared pointer it gets from subscribe. Nothing here
 * locks, so the calls belong on one thread.
 */
#include "tests/support/stub-core/core_log.hpp"

#include "libs/values/failure_text.hpp"
#include "tests/support/stub-core/util.hpp"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>

namespace norvane::stub_core {

namespace asio = boost::asio;

std::optional<LogLevel> parse_log_level(std::string_view text) {
    if (text == "debug") return LogLevel::debug;
    if (text == "info") return LogLevel::info;
    if (text == "warning") return LogLevel::warning;
    if (text == "error") return LogLevel::error;
    if (text == "silent") return LogLevel::silent;
    return std::nullopt;
}

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::warning:
            return "warning";
        case LogLevel::error:
            return "error";
        case LogLevel::silent:
            return "silent";
    }
    return "info";
}

asio::awaitable<std::optional<LogEvent>> LogSubscription::next() {
    while (queue_.empty() && !closed_) {
        // The timer serves as a wake-up signal: it never expires by itself, and push or close
        // cancels the wait. The resulting error is ignored, since the loop condition tells what
        // happened.
        signal_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Events queued before close are still handed out; the empty result comes only after the queue
    // is drained.
    if (queue_.empty()) co_return std::nullopt;
    LogEvent e = std::move(queue_.front());
    queue_.pop_front();
    co_return e;
}

void LogSubscription::push(const LogEvent& e) {
    // A silent event (4) is not below a silent minimum (4), so the level comparison alone would
    // let it through.
    if (closed_ || e.level < min_ || min_ == LogLevel::silent) return;
    queue_.push_back(e);
    signal_.cancel();
}

void LogSubscription::close() {
    closed_ = true;
    signal_.cancel();
}

CoreLog& CoreLog::instance() {
    static CoreLog log;
    return log;
}

CoreLog::CoreLog() : started_(std::chrono::steady_clock::now()) {}

namespace {

// Go's %q for the message: quotes, backslashes and control characters escaped.
std::string quote(std::string_view text) {
    return values::quote_with_escapes(
        text, [](std::string& out, unsigned char c) { out += fmt::format("\\x{:02x}", c); });
}

}  // namespace

std::string CoreLog::format_line(std::string_view level_word, std::string_view text) const {
    if (terminal_) {
        // The tag is cut to four letters: "warning" becomes WARN and "debug" becomes DEBU,
        // followed by whole seconds since the log was constructed.
        std::string tag = to_lower(level_word).substr(0, 4);
        for (auto& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
        return fmt::format("{}[{:04d}] {}", tag, secs.count(), text);
    }
    return fmt::format("time=\"{}\" level={} msg={}", rfc3339_fixed(std::chrono::system_clock::now()),
                       level_word, quote(text));
}

void CoreLog::write(LogLevel level, std::string text) {
    LogEvent e{level, std::move(text), std::chrono::system_clock::now()};
    if (level_ != LogLevel::silent && level >= level_) {
        std::string line = format_line(log_level_name(level), e.text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    // Subscriptions dropped without a call to unsubscribe are cleared out here.
    std::erase_if(subs_, [](const auto& w) { return w.expired(); });
    for (const auto& w : subs_)
        if (auto s = w.lock()) s->push(e);
}

void CoreLog::fatal(const std::string& text) {
    std::string line = format_line("fatal", text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::shared_ptr<LogSubscription> CoreLog::subscribe(asio::any_io_executor ex, LogLevel min) {
    auto sub = std::make_shared<LogSubscription>(ex, min);
    subs_.push_back(sub);
    return sub;
}

void CoreLog::unsubscribe(const std::shared_ptr<LogSubscription>& sub) {
    sub->close();
    std::erase_if(subs_, [&](const auto& w) { return w.expired() || w.lock() == sub; });
}

}  // namespace norvane::stub_core
