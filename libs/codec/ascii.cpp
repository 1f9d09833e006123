/*
 * Trims white space, changes ASCII case and writes bytes as hex, working on raw UTF-8 bytes
 * without decoding code points. Trimming asks the two helpers for the byte length of one
 * white-space character at an end, and cuts that many bytes until they report 0. The case
 * functions return changed copies, while trimming returns a view into the caller's text, which
 * must outlive it.
 */
#include "libs/codec/ascii.hpp"

#include <array>

namespace norvane::codec {

namespace {

// The UTF-8 forms of the White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character at the front (or back) of `text`, 0 if none.
std::size_t space_at_front(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.front())) return 1;
    for (auto w : kWideSpaces)
        if (text.starts_with(w)) return w.size();
    return 0;
}

std::size_t space_at_back(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.back())) return 1;
    // Matching the whole sequence, lead byte included, keeps a trailing 0x85 or 0xA0 that belongs
    // to another character from being cut off.
    for (auto w : kWideSpaces)
        if (text.ends_with(w)) return w.size();
    return 0;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
    while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High half first: 0x0a gives index 0, then 10, so "0a".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    // The unsigned view keeps bytes from 0x80 up from becoming negative table indices.
    return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace norvane::codec
