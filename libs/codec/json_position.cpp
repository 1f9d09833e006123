/*
 * Works out where a JSON reader stopped, as an end offset corrected for numbers and as line and
 * column text. Offsets beyond the text are cut to its size.
 */
#include "libs/codec/json_position.hpp"

#include <fmt/format.h>

namespace norvane::codec {

namespace {

bool in_number(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::size_t json_number_end(std::string_view text, std::size_t taken) {
    if (taken > text.size()) taken = text.size();
    // For "12," with 3 taken, the comma is given back and 2 returned; "12" at the end of the text
    // keeps 2.
    if (taken > 0 && !in_number(text[taken - 1])) return taken - 1;
    return taken;
}

std::string json_position_after(std::string_view text, std::size_t end) {
    if (end > text.size()) end = text.size();
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++column;  // a character, not a continuation byte
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

}  // namespace norvane::codec
