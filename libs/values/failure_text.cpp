/*
 * Builds the wording of failure messages as plain strings and wraps it in Failure values. The
 * found_* functions phrase what was read, and that phrase is meant to be passed as `found` to
 * invalid_type or invalid_value, which insert it as it stands. For errors in a text,
 * position_of_offset turns a byte offset into a line and column, which with_position puts after
 * the message and failure_at wraps. The functions share no state, so they can be called in any
 * order.
 */
#include "libs/values/failure_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "libs/codec/outside_text.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/values/scalar.hpp"

namespace norvane::values {

std::string quote_with_escapes(std::string_view text, ControlEscape control) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `< 0x20`
        // test below as a control character.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // The callback must append its own escape to `out`; nothing else is written
                    // for this byte.
                    control(out, c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string quote_text(std::string_view text) {
    // What a failure text quotes is mostly another party's: a document's
    // keys and values, a path inside a folder others wrote.
    return codec::quote_outside_text(text);
}

std::string found_unsigned(std::uint64_t v) {
    return fmt::format("integer `{}`", v);
}
std::string found_signed(std::int64_t v) {
    return fmt::format("integer `{}`", v);
}
std::string found_float(double v) {
    return fmt::format("floating point `{}`", format_float_for_message(v));
}
std::string found_bool(bool v) {
    return v ? "boolean `true`" : "boolean `false`";
}
std::string found_string(std::string_view v) {
    return "string " + quote_text(v);
}

std::string found_string_prefix(std::string_view v) {
    std::size_t end = 0;
    // `end` counts bytes while the limit counts characters, so the cut never splits a well-formed
    // sequence: sixteen two-byte characters give `end` 32.
    for (std::size_t characters = 0; end < v.size() && characters < kFoundTextPrefix; ++characters) {
        // A byte that starts no well-formed sequence counts as one character.
        end += std::max<std::size_t>(1, codec::utf8_sequence_length(v, end));
    }
    // A text of exactly kFoundTextPrefix characters ends here too and gets no "...".
    if (end >= v.size()) return found_string(v);
    return "string " + quote_text(v.substr(0, end)) + "...";
}

Failure invalid_type(std::string_view found, std::string_view expected) {
    return Failure(fmt::format("invalid type: {}, expected {}", found, expected));
}

Failure invalid_value(std::string_view found, std::string_view expected) {
    return Failure(fmt::format("invalid value: {}, expected {}", found, expected));
}

Failure invalid_length(std::size_t length, std::string_view expected) {
    return Failure(fmt::format("invalid length {}, expected {}", length, expected));
}

Failure missing_field(std::string_view key) {
    return Failure(fmt::format("missing field `{}`", key));
}

Failure duplicate_field(std::string_view key) {
    return Failure(fmt::format("duplicate field `{}`", key));
}

std::string with_position(std::string_view message, TextPosition pos) {
    return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

Failure failure_at(std::string_view message, TextPosition pos) {
    return Failure(with_position(message, pos));
}

TextPosition position_of_offset(std::string_view text, std::size_t offset) {
    // An offset past the end gives the position just after the last character.
    if (offset > text.size()) offset = text.size();
    TextPosition pos;
    for (std::size_t i = 0; i < offset; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++pos.line;
            pos.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++pos.column;
        }
    }
    return pos;
}

}  // namespace norvane::values
