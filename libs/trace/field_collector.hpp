#pragma once
// Turns one event's fields into its message text and target, and lays out the
// console line of an event.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/trace/event.hpp"
#include "libs/trace/short_text.hpp"

namespace norvane::trace {

struct FieldCollector {
    std::optional<std::string> message;
    // Borrowed from the event; valid while the event is.
    std::optional<std::string_view> module_path;
    std::optional<std::string_view> file;
    std::optional<std::uint32_t> line;
    std::optional<ShortText> target;
    // Set before filling: keep the "log.module_path", "log.file" and
    // "log.line" values instead of dropping them.
    bool capture_locations = false;

    void record_text(std::string_view name, std::string_view value);
    void record_unsigned(std::string_view name, std::uint64_t value);
    // Any other value, given by its debug text.
    void record_other(std::string_view name, std::string_view debug_text);

    void record(const Field& field);
    void fill(const Event& event);
};

// Appends "name=value" to the message, after one blank when it has text.
void collect_field(FieldCollector& collector, std::string_view name, std::string_view value_text);

// The debug form of a text: in double quotes, with quote and backslash
// escaped, \t \r \n, and other control characters as \u{hex}.
void append_debug_text(std::string& out, std::string_view text);
// The debug text of a non-text value.
std::string debug_text_of(const FieldValue& value);

// The event's message (empty without fields) and target (collector's, else the event's).
std::string_view event_message(const FieldCollector& collector);
std::string_view event_target(const FieldCollector& collector, const Metadata& metadata);

// "%H:%M:%S%.3f" in local time.
std::string console_clock_text(std::chrono::system_clock::time_point now);
// The calling thread's label: its name, else "main" for the process's main
// thread and "unnamed" for any other.
std::string_view current_thread_label();

// Time, five-character level label, module path ":" line, "T{thread}", message,
// joined by single blanks; no line end.
void format_console_line(std::string& out, const Metadata& metadata, const FieldCollector& collector,
                         std::string_view clock_text, std::string_view thread_label);

}  // namespace norvane::trace
