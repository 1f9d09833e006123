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
// Inline: the log writers' floor asks this of every character of a line.
inline Utf8Lead utf8_lead(unsigned char first) {
    if (first < 0x80) return {1, 0x80, 0xBF};
    if (first >= 0xC2 && first <= 0xDF) return {2, 0x80, 0xBF};
    if (first >= 0xE0 && first <= 0xEF) {
        return {3, static_cast<unsigned char>(first == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(first == 0xED ? 0x9F : 0xBF)};
    }
    if (first >= 0xF0 && first <= 0xF4) {
        return {4, static_cast<unsigned char>(first == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(first == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

// The length of the well-formed sequence at s[i], or 0 when there is none.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    Utf8Lead lead = utf8_lead(byte(i));
    if (lead.length <= 1) return lead.length;
    if (i + lead.length > s.size()) return 0;
    if (byte(i + 1) < lead.second_min || byte(i + 1) > lead.second_max) return 0;
    for (std::size_t k = 2; k < lead.length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return lead.length;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Well-formed UTF-8 only: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace norvane::codec
