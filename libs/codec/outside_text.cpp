#include "libs/codec/outside_text.hpp"

#include "libs/codec/utf8.hpp"

namespace norvane::codec {

namespace {

// A code point that is shown as an escape, never as itself.
bool escaped_code_point(char32_t cp) {
    return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 1:
            return byte(0);
        case 2:
            return (char32_t{byte(0)} & 0x1f) << 6 | (byte(1) & 0x3f);
        case 3:
            return (char32_t{byte(0)} & 0x0f) << 12 | (char32_t{byte(1)} & 0x3f) << 6 | (byte(2) & 0x3f);
        default:
            return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3f) << 12 |
                   (char32_t{byte(2)} & 0x3f) << 6 | (byte(3) & 0x3f);
    }
}

void append_hex(std::string& out, std::string_view prefix, unsigned value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kDigits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    out += prefix;
    out += '{';
    while (n > 0) out += buf[--n];
    out += '}';
}

// What a walk escapes beyond the code points above.
struct Rules {
    // ASCII characters written with a backslash before them.
    std::string_view also;
    // The writers' floor leaves a backslash (and with it any escape) alone.
    bool backslash_stays = false;
    bool line_feed_stays = false;
};

// Walks the text once; `plain` runs get copied, everything else escaped.
template <class Sink>
bool walk(std::string_view text, const Rules& rules, Sink&& sink) {
    bool changed = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            changed = true;
            if (!sink.byte_escape(c)) return true;
            ++i;
            continue;
        }
        const char32_t cp = decode(text, i, len);
        if ((cp == '\\' && !rules.backslash_stays) ||
            (cp < 0x80 && rules.also.find(static_cast<char>(cp)) != std::string_view::npos)) {
            changed = true;
            if (!sink.backslashed(static_cast<char>(cp))) return true;
        } else if (escaped_code_point(cp) && !(cp == '\n' && rules.line_feed_stays)) {
            changed = true;
            if (!sink.code_point_escape(cp)) return true;
        } else {
            sink.copy(text.substr(i, len));
        }
        i += len;
    }
    return changed;
}

struct Writer {
    std::string& out;
    bool byte_escape(unsigned char c) {
        append_hex(out, "\\x", c);
        return true;
    }
    bool backslashed(char c) {
        out += '\\';
        out += c;
        return true;
    }
    bool code_point_escape(char32_t cp) {
        switch (cp) {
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
                append_hex(out, "\\u", static_cast<unsigned>(cp));
        }
        return true;
    }
    void copy(std::string_view run) { out += run; }
};

// Stops at the first character that would be escaped.
struct Finder {
    bool byte_escape(unsigned char) { return false; }
    bool backslashed(char) { return false; }
    bool code_point_escape(char32_t) { return false; }
    void copy(std::string_view) {}
};

}  // namespace

std::string escape_outside_text(std::string_view text, std::string_view also) {
    std::string out;
    out.reserve(text.size());
    walk(text, Rules{also}, Writer{out});
    return out;
}

bool outside_text_is_plain(std::string_view text) {
    return !walk(text, Rules{}, Finder{});
}

std::string quote_outside_text(std::string_view text) {
    return '"' + escape_outside_text(text, "\"") + '"';
}

std::string escape_controls(std::string_view text, LineFeeds line_feeds) {
    std::string out;
    out.reserve(text.size());
    walk(text, Rules{{}, true, line_feeds == LineFeeds::Keep}, Writer{out});
    return out;
}

bool needs_control_escapes(std::string_view text, LineFeeds line_feeds) {
    // The walk's answer without decoding: most lines are plain ASCII, and the
    // rest is checked by its bytes (C1 controls are U+0080-U+009F, lead byte
    // C2; the separators and overrides are E2 80 A8-AE and E2 81 A6-A9).
    const bool keep_line_feed = line_feeds == LineFeeds::Keep;
    const std::size_t n = text.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // Printable ASCII throughout: one pass without a branch per byte.
    bool other = false;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = byte(i);
        other |= c < 0x20 || c >= 0x7f;
    }
    if (!other) return false;
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            if ((c < 0x20 && !(c == '\n' && keep_line_feed)) || c == 0x7f) return true;
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) return true;
        if (len == 2 && c == 0xc2 && byte(i + 1) <= 0x9f) return true;
        if (len == 3 && c == 0xe2) {
            const unsigned char b1 = byte(i + 1), b2 = byte(i + 2);
            if (b1 == 0x80 && b2 >= 0xa8 && b2 <= 0xae) return true;
            if (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9) return true;
        }
        i += len;
    }
    return false;
}

bool escape_controls_in_place(std::string& text, LineFeeds line_feeds) {
    if (!needs_control_escapes(text, line_feeds)) return false;
    text = escape_controls(text, line_feeds);
    return true;
}

}  // namespace norvane::codec
