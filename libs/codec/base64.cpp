/*
 * Converts between raw bytes and padded base64 text in the alphabet that ends in + and /. Encoding
 * packs three bytes into 24 bits and cuts them into four digits. Both public decoders share one
 * routine that checks symbols, then length and padding, before it builds output; they differ in
 * whether leftover bits must be zero and whether line breaks are dropped first.
 */
#include "libs/codec/base64.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace norvane::codec {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

namespace {

Result<std::string> decode(std::string_view text, bool strict) {
    // Padding may only end the text, one or two characters of its last group.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::size_t data_len = text.size() - pad;
    // An '=' before the counted padding fails here as a symbol, so "Q===" reports symbol 61 at
    // offset 1.
    for (std::size_t i = 0; i < data_len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (base64_digit(c) < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (text.size() % 4 == 1) return fail(fmt::format("Invalid input length: {}", text.size()));
    // Padding is required in both modes: "QQ" fails, "QQ==" decodes to "A".
    if (text.size() % 4 != 0 || data_len % 4 == 1) return fail("Invalid padding");

    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        // Old high bits may shift out of acc harmlessly, since at most 12 low bits are still
        // unread.
        acc = (acc << 6) | static_cast<std::uint32_t>(base64_digit(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The bits left over after the last whole byte must be zero, so that each
    // byte string has exactly one encoding.
    if (strict && bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        auto c = static_cast<unsigned char>(text[data_len - 1]);
        return fail(fmt::format("Invalid last symbol {}, offset {}.", c, data_len - 1));
    }
    return out;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    return decode(text, true);
}

Result<std::string> base64_decode_loose(std::string_view text) {
    if (text.find_first_of("\r\n") == std::string_view::npos) return decode(text, false);
    std::string packed;
    packed.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r') packed += c;
    // Offsets in error messages count from the packed text, without the line breaks.
    return decode(packed, false);
}

}  // namespace norvane::codec
