/*
 * Converts levels to words and labels and parses them back from text. One word table serves both
 * directions: a word's index is the numeric value of its LevelFilter. parse_level_value tries the
 * words first and then a number.
 */
#include "libs/trace/level.hpp"

#include <array>

namespace norvane::trace {

namespace {

// Must stay in the order of LevelFilter, and in lower case, because equals_ignore_case folds only
// its first argument.
constexpr std::array<std::string_view, 6> kWords = {"off", "error", "warn", "info", "debug", "trace"};

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view level_word(LevelFilter level) {
    // at() throws std::out_of_range for a value above Trace, which only a cast could produce.
    return kWords.at(static_cast<std::size_t>(level));
}

std::string_view level_upper(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only by a value outside the five enumerators.
    return "INFO";
}

std::string_view level_label(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN ";
        case Level::Info:
            return "INFO ";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO ";
}

std::optional<LevelFilter> parse_level_word(std::string_view text) {
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        if (equals_ignore_case(text, kWords[i])) return static_cast<LevelFilter>(i);
    }
    return std::nullopt;
}

std::optional<LevelFilter> parse_level_value(std::string_view text) {
    if (auto word = parse_level_word(text)) return word;
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Leading zeros are part of a number ("03" is 3), as a number reader takes them.
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked at each digit, so a long number stops early and cannot overflow: "42" fails at
        // 42, while "+03" gives 3, Info.
        if (value > 5) return std::nullopt;
    }
    return static_cast<LevelFilter>(value);
}

}  // namespace norvane::trace
