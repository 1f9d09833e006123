#pragma once
// Levels of records and events, and the filter levels that include "off".

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvane::trace {

// The level of one record or event, most severe first.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// A threshold: Off lets nothing pass, Trace lets everything pass.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

constexpr LevelFilter to_filter(Level level) {
    return static_cast<LevelFilter>(level);
}

// True when an event at `level` passes the threshold `filter`.
constexpr bool passes(LevelFilter filter, Level level) {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "off", "error", "warn", "info", "debug", "trace"
std::string_view level_word(LevelFilter level);
// "error", "warn", ... (lower case)
inline std::string_view level_word(Level level) {
    return level_word(to_filter(level));
}
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view level_upper(Level level);
// Five characters each: "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"
std::string_view level_label(Level level);

// One of the six words in any mix of upper and lower case.
std::optional<LevelFilter> parse_level_word(std::string_view text);
// A level word, or a digit 0 to 5 (off to trace) with an optional "+" before it.
std::optional<LevelFilter> parse_level_value(std::string_view text);

}  // namespace norvane::trace
