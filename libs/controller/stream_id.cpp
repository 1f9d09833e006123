/*
 * Creates, reads and prints 16-byte stream identifiers. Parsing strips one optional wrapper and
 * passes the remaining characters to a single digit loop, which quotes the caller's full text when
 * it fails. Printing gives the lower-case hyphenated form, which parses back to the same bytes.
 */
#include "libs/controller/stream_id.hpp"
#include "libs/codec/ascii.hpp"

#include <fmt/format.h>

#include <cstring>

namespace norvane::controller {

namespace {

// The caller must pass exactly 36 characters when hyphenated and 32 otherwise. Either way 32
// digits remain, so nibble / 2 stays within 0 to 15.
Result<StreamId> parse_digits(std::string_view text, bool hyphenated, std::string_view original) {
    StreamId id;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') {
                return fail(fmt::format("invalid UUID `{}`: expected `-` at position {}", original, i + 1));
            }
            continue;
        }
        int v = codec::hex_digit_value(c);
        if (v < 0) {
            return fail(
                fmt::format("invalid UUID `{}`: invalid character `{}` at position {}", original, c, i + 1));
        }
        auto& byte = id.bytes[nibble / 2];
        // The even digit overwrites the byte and the odd one fills its low half: for "6f", 6 gives
        // 0x60, then 15 makes it 0x6F.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    return id;
}

}  // namespace

Result<StreamId> StreamId::random(const RandomSource& random) {
    StreamId id;
    if (!random) return fail("no random source");
    if (auto filled = random(id.bytes); !filled) {
        return fail(filled.error().context("failed to draw a stream identifier"));
    }
    // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

Result<StreamId> StreamId::parse(std::string_view text) {
    std::string_view body = text;
    constexpr std::string_view kUrn = "urn:uuid:";
    // The exact lengths, 9 + 36 = 45 and 36 + 2 = 38, admit only the hyphenated form inside a
    // wrapper.
    if (body.size() == 45 && body.starts_with(kUrn)) {
        body.remove_prefix(kUrn.size());
    } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, 36);
    }
    if (body.size() == 36) return parse_digits(body, true, text);
    if (body.size() == 32 && body.size() == text.size()) return parse_digits(body, false, text);
    return fail(
        fmt::format("invalid UUID `{}`: expected 32 hexadecimal digits, optionally hyphenated 8-4-4-4-12, "
                    "in braces or after urn:uuid:",
                    text));
}

std::string StreamId::text() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string StreamId::json() const {
    return "\"" + text() + "\"";
}

std::size_t StreamIdHash::operator()(const StreamId& id) const noexcept {
    // The bytes are random already; fold them.
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    // Multiplying one half keeps two equal halves from cancelling out, as a plain exclusive-or
    // would.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

std::string stream_id_list_text(std::span<const StreamId> ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += ids[i].text();
    }
    out += ']';
    return out;
}

}  // namespace norvane::controller
