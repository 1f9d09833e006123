/*
 * Strips Unicode white space from both ends of a UTF-8 text and checks whether bytes are
 * well-formed UTF-8. Both jobs step through the text with one strict decoder, whose length 0 means
 * an invalid sequence: the check then fails, while the trimming just stops at that end. The
 * trimmed result is a view into the caller's bytes, so it is valid only as long as they are.
 */
#include "libs/trace/text_util.hpp"

#include <cstdint>

namespace norvane::trace {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 when invalid.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t b0 = byte(pos);
    std::size_t len;
    char32_t c;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return 0;
    }
    if (pos + len > text.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        std::uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Smallest code point for each length, indexed by the length: C0 AF decodes to 0x2F, below
    // 0x80, and is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return len;
}

// Start of the UTF-8 sequence that ends right before `end`, or npos.
std::size_t previous_start(std::string_view text, std::size_t end) {
    std::size_t start = end;
    for (int i = 0; i < 4 && start > 0; ++i) {
        --start;
        if ((static_cast<std::uint8_t>(text[start]) & 0xC0) != 0x80) return start;
    }
    return std::string_view::npos;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        std::size_t len = decode_at(text, begin, c);
        if (len == 0 || !is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = previous_start(text, end);
        // The search can run back into what the first loop removed: for 20 80 it finds the space
        // at 0, before begin 1.
        if (start == std::string_view::npos || start < begin) break;
        char32_t c;
        std::size_t len = decode_at(text, start, c);
        // The sequence must reach exactly to the end: in 61 20 80 the space has length 1 and stops
        // short of the stray 80, so nothing is cut.
        if (len == 0 || start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        std::size_t len = decode_at(text, pos, c);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

}  // namespace norvane::trace
