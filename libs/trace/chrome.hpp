#pragma once
// Trace-event recorder: keeps events and span lifetimes in memory as objects
// of the browser trace viewer's format and writes them as one JSON file when
// asked. The pipeline has a slot for it; the program leaves that slot empty.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "libs/trace/event.hpp"

namespace norvane::trace {

using SpanId = std::uint64_t;

inline constexpr std::uint64_t kChromeEventCap = 100000;

// Appends a text to a JSON string body, escaped.
void escape_json_text(std::string& out, std::string_view text);

class ChromeTraceState {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit ChromeTraceState(std::filesystem::path output, std::uint64_t first_thread_number = 1,
                              Clock clock = {}, std::uint64_t event_cap = kChromeEventCap);

    void on_chrome_event(const Event& event);
    void on_chrome_span_open(SpanId id, std::string_view name, std::string_view target);
    void on_chrome_span_close(SpanId id);
    // The calling thread's number; a thread seen for the first time gets the next one.
    std::uint64_t chrome_thread_number();

    // Writes the file with everything recorded so far; reports a failure on `errors`.
    void finish(const std::function<void(std::string_view)>& errors = {});
    // The file text that `finish` writes.
    std::string file_text();

private:
    struct OpenSpan {
        SpanId id;
        std::string name;
        std::string target;
        std::uint64_t start;
        std::uint64_t thread;
    };

    std::uint64_t now_micros() const;
    std::uint64_t thread_number_locked();
    void append_locked(const std::string& object);
    std::string file_text_locked() const;

    std::mutex mutex_;
    std::filesystem::path output_;
    Clock clock_;
    std::uint64_t cap_;
    std::uint64_t pid_;
    std::string events_;
    std::uint64_t count_ = 0;
    bool truncated_ = false;
    std::unordered_map<std::thread::id, std::uint64_t> threads_;
    std::uint64_t next_thread_;
    std::map<SpanId, OpenSpan> open_spans_;
};

// Writes the recorder's file; an empty slot does nothing.
void finish_chrome_trace(const std::shared_ptr<ChromeTraceState>& slot);

}  // namespace norvane::trace
