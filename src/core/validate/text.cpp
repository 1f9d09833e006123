/*
 * Two independent passes over text, each reading its input once from left to right and building a
 * new string. One checks UTF-8 byte by byte and substitutes what does not decode; the other looks
 * for "://", works outwards from it to find both ends of the URL, and copies the text between URLs
 * unchanged.
 */
#include "src/core/validate/text.hpp"

#include <cstdint>

namespace norvane::validate {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when none starts there.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    // These bounds apply to the second byte alone; later bytes take the full 80..BF range. E0 80
    // 80 fails here because 80 is below A0.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end on a cut-off
    // sequence.
    if (i + len > s.size()) return 0;
    std::uint8_t b1 = byte(i + 1);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return len;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where a URL written inside free text ends.
bool ends_url(char c) {
    // The cast keeps bytes from 0x80 up inside the URL; as a signed char they would be negative
    // and end it.
    return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`' || c == '\\';
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = sequence_length(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a bad byte survives. A
            // trailing E2 82 gives two replacement characters.
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string mask_urls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Input before this offset is already written out; the backward scheme scan stops here.
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string_view::npos) {
        std::size_t start = pos;
        while (start > copied && is_scheme_char(text[start - 1])) --start;
        // A scheme begins with a letter.
        while (start < pos && !is_alpha(text[start])) ++start;
        if (start == pos) {
            pos += 3;
            continue;
        }
        std::size_t authority = pos + 3;
        std::size_t end = authority;
        while (end < text.size() && !ends_url(text[end])) ++end;
        std::size_t host_end = authority;
        while (host_end < end && text[host_end] != '/' && text[host_end] != '?' && text[host_end] != '#')
            ++host_end;
        std::string_view host = text.substr(authority, host_end - authority);
        if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);

        out.append(text.substr(copied, start - copied));
        out.append(text.substr(start, authority - start));
        out.append(host);
        if (host_end < end) out += "/***";
        copied = end;
        pos = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace norvane::validate
