/*
 * Builds trace-event JSON text in memory and writes it to a file on request. An instant event is
 * serialized as soon as it arrives, while a span waits in a map from open to close and then
 * becomes one object with a start and a duration. Both paths end in append_locked, which joins the
 * objects with commas and applies the cap; file_text_locked wraps the result in the outer object.
 * One non-recursive mutex guards this state, so the methods ending in _locked expect it to be held
 * and must not call the public ones.
 */
#include "libs/trace/chrome.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/trace/field_collector.hpp"

namespace norvane::trace {

// The first pass lets a text with nothing to escape go out in one append. Bytes from 0x80 up pass
// through unchanged, so UTF-8 stays UTF-8. The caller writes the surrounding quotes.
void escape_json_text(std::string& out, std::string_view text) {
    bool plain = true;
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.append(text);
        return;
    }
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                out.append("\\\\");
                break;
            case '"':
                out.append("\\\"");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                if (c < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
}

ChromeTraceState::ChromeTraceState(std::filesystem::path output, std::uint64_t first_thread_number,
                                   Clock clock, std::uint64_t event_cap)
    : output_(std::move(output)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      cap_(event_cap),
      pid_(static_cast<std::uint64_t>(::getpid())),
      next_thread_(first_thread_number) {}

std::uint64_t ChromeTraceState::now_micros() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
    // A negative count would wrap to a huge number in the unsigned cast below, so times before the
    // epoch become 0.
    if (ns < 0) return 0;
    // Whole 100-nanosecond units, then microseconds with the remainder dropped.
    auto units = static_cast<std::uint64_t>(ns) / 100;
    return units / 10;
}

std::uint64_t ChromeTraceState::thread_number_locked() {
    // An existing entry is left alone, and the counter moves only on insertion, so the numbers
    // have no gaps.
    auto [it, inserted] = threads_.try_emplace(std::this_thread::get_id(), next_thread_);
    if (inserted) ++next_thread_;
    return it->second;
}

std::uint64_t ChromeTraceState::chrome_thread_number() {
    std::lock_guard lock(mutex_);
    return thread_number_locked();
}

void ChromeTraceState::append_locked(const std::string& object) {
    // The object that fills the last place is still kept; only the next one sets the flag. With a
    // cap of 2, the third object is dropped and marks the trace as truncated.
    if (count_ >= cap_) {
        truncated_ = true;
        return;
    }
    if (count_ != 0) events_.push_back(',');
    events_.append(object);
    ++count_;
}

void ChromeTraceState::on_chrome_event(const Event& event) {
    FieldCollector collector;
    collector.fill(event);
    // The same floor as the log lines: the event's name is its message.
    if (collector.message) codec::escape_controls_in_place(*collector.message);
    // Both views point into the collector or the event, which outlive their use here.
    std::string_view name = collector.message ? std::string_view(*collector.message) : event.metadata.name;
    std::string_view cat = event_target(collector, event.metadata);
    std::string object;
    object.reserve(96 + name.size() + cat.size());
    object.append(R"({"ph":"i","scope":"t","name":")");
    escape_json_text(object, name);
    object.append(R"(","cat":")");
    escape_json_text(object, cat);
    object.append(R"(","level":")");
    object.append(level_word(event.metadata.level));
    // Escaping is done before the lock to keep it short. Time and thread number are taken under
    // the same lock as the append.
    std::lock_guard lock(mutex_);
    fmt::format_to(std::back_inserter(object), R"(","ts":{},"pid":{},"tid":{},"args":{{}}}})", now_micros(),
                   pid_, thread_number_locked());
    append_locked(object);
}

void ChromeTraceState::on_chrome_span_open(SpanId id, std::string_view name, std::string_view target) {
    std::lock_guard lock(mutex_);
    std::uint64_t thread = thread_number_locked();
    // Opening an id that is still open replaces the earlier span, which then leaves no object. The
    // stored thread is the opener's, and it is reported even when another thread closes the span.
    open_spans_.insert_or_assign(id,
                                 OpenSpan{id, std::string(name), std::string(target), now_micros(), thread});
}

void ChromeTraceState::on_chrome_span_close(SpanId id) {
    std::lock_guard lock(mutex_);
    auto it = open_spans_.find(id);
    if (it == open_spans_.end()) return;
    OpenSpan span = std::move(it->second);
    open_spans_.erase(it);
    std::uint64_t now = now_micros();
    // The clock is wall time and can be set back; the unsigned difference would then wrap, so the
    // duration becomes 0.
    std::uint64_t dur = now > span.start ? now - span.start : 0;
    std::string object;
    object.reserve(96 + span.name.size() + span.target.size());
    object.append(R"({"ph":"X","name":")");
    escape_json_text(object, span.name);
    object.append(R"(","cat":")");
    escape_json_text(object, span.target);
    fmt::format_to(std::back_inserter(object), R"(","ts":{},"dur":{},"pid":{},"tid":{},"args":{{}}}})",
                   span.start, dur, pid_, span.thread);
    append_locked(object);
}

// Copies the recorded text without consuming it, so it can be called repeatedly. Spans that are
// still open do not appear.
std::string ChromeTraceState::file_text_locked() const {
    std::string text;
    text.reserve(events_.size() + 128);
    text.append(R"({"traceEvents":[)");
    text.append(events_);
    text.push_back(']');
    if (truncated_)
        text.append(R"(,"metadata":{"note":"tracing-tessik: event cap reached, trace truncated"})");
    text.push_back('}');
    return text;
}

std::string ChromeTraceState::file_text() {
    std::lock_guard lock(mutex_);
    return file_text_locked();
}

// The mutex stays held through the write and the callback, so `errors` must not call back into
// this recorder.
void ChromeTraceState::finish(const std::function<void(std::string_view)>& errors) {
    std::lock_guard lock(mutex_);
    std::string text = file_text_locked();
    std::FILE* file = std::fopen(output_.c_str(), "wb");
    int err = 0;
    if (!file) {
        err = errno;
    } else {
        if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) err = errno ? errno : EIO;
        // Buffered data may reach the disk only at fclose, so its result counts too, but an
        // earlier write error takes precedence.
        if (std::fclose(file) != 0 && err == 0) err = errno;
    }
    if (err == 0) return;
    std::string line = fmt::format("tracing-tessik: failed to write chrome trace to {}: {}\n",
                                   output_.string(), std::strerror(err));
    if (errors) {
        errors(line);
    } else {
        // The result is dropped because there is nowhere left to report a failure.
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
}

void finish_chrome_trace(const std::shared_ptr<ChromeTraceState>& slot) {
    if (!slot) return;
    slot->finish();
}

}  // namespace norvane::trace
