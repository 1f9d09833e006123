#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvane::codec {

// What a UTF-8 sequence that starts with a given byte must look like: its
// length (0 when no sequence starts with that byte) and the range its second
// byte must fall in (which rules out overlong forms, surrogates and values
// past U+10FFFF); later bytes are 0x80-0xBF.
struct Utf8Lead {
    std::size_t length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
};
Utf8Lead utf8_lead(unsigned char first);

// The length of the well-formed sequence at s[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Well-formed UTF-8 only: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace norvane::codec
