#pragma once
// The failure texts that every reader of the system's records shares:
//   invalid type: string "x", expected a boolean
//   invalid value: integer `300`, expected u8
//   missing field `uid` / duplicate field `uid`
//   invalid length 3, expected struct PrfExtra with 4 elements
// and the position suffix " at line L column C".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::values {

// The text between double quotes, escaped as another party's text is
// (codec::quote_outside_text): \" \\ \n \r \t, \u{..} for other
// controls, line separators and bidirectional overrides, \x{..} for bytes of
// no well-formed UTF-8 sequence.
std::string quote_text(std::string_view text);

// The text between double quotes with the escapes \" \\ \n \r \t; every other
// control character (below 0x20, and DEL) is written by `control`, as the
// quoting forms differ there.
using ControlEscape = void (*)(std::string& out, unsigned char byte);
std::string quote_with_escapes(std::string_view text, ControlEscape control);

// What a node or value reads as, for "invalid type" and "invalid value".
std::string found_unsigned(std::uint64_t v);   // integer `5`
std::string found_signed(std::int64_t v);      // integer `-5`
std::string found_float(double v);             // floating point `1.5`
std::string found_bool(bool v);                // boolean `true`
std::string found_string(std::string_view v);  // string "x"
// A text found where another kind of value belongs: only its first
// kFoundTextPrefix characters are quoted, then "...", since a secret typed
// into the wrong place must not come back whole in the message.
inline constexpr std::size_t kFoundTextPrefix = 16;
std::string found_string_prefix(std::string_view v);

Failure invalid_type(std::string_view found, std::string_view expected);
Failure invalid_value(std::string_view found, std::string_view expected);
Failure invalid_length(std::size_t length, std::string_view expected);
Failure missing_field(std::string_view key);
Failure duplicate_field(std::string_view key);

// A 1-based line and column in a text.
struct TextPosition {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
};

// "msg at line L column C"
std::string with_position(std::string_view message, TextPosition pos);
Failure failure_at(std::string_view message, TextPosition pos);

// The line and column of a byte offset (columns count characters).
TextPosition position_of_offset(std::string_view text, std::size_t offset);

}  // namespace norvane::values
