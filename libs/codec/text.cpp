/*
 * Builds new strings from byte views for URLs, forms, XML, the shell and lossy UTF-8, and answers
 * small questions about bytes and text. Both encoders hand the bytes they can't keep to
 * append_percent_escape. utf8_lossy copies well-formed sequences whole and asks
 * broken_prefix_length how far to move when one is broken. The functions share no changing state.
 */
#include "libs/codec/text.hpp"

#include <cstddef>

#include "libs/codec/ascii.hpp"
#include "libs/codec/utf8.hpp"

namespace norvane::codec {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the longest prefix of a broken sequence at `i` that could still
// have become valid; the whole prefix counts as one replacement, as the
// WHATWG decoder does.
std::size_t broken_prefix_length(std::string_view s, std::size_t i) {
    Utf8Lead lead = utf8_lead(static_cast<unsigned char>(s[i]));
    // Also covers bytes that no sequence starts with (length 0). The result is at least 1, so the
    // loop in utf8_lossy moves on and ends.
    if (lead.length <= 1) return 1;
    std::size_t k = 1;
    while (k < lead.length && i + k < s.size()) {
        auto b = static_cast<unsigned char>(s[i + k]);
        // Only the second byte has a range that depends on the lead. E2 82 41 stops at 41 and
        // returns 2, while ED A0 80 stops at A0 and returns 1.
        unsigned char l = k == 1 ? lead.second_min : 0x80, h = k == 1 ? lead.second_max : 0xBF;
        if (b < l || b > h) break;
        ++k;
    }
    return k;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // The loop's own ++i passes the third character. Decoded bytes are not scanned
                // again, so "%2541" gives "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

void append_percent_escape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    std::string out;
    // Three characters per byte is the worst case, so the string need not grow while it is filled.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_ascii_alnum(ch) || keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            append_percent_escape(out, c);
        }
    }
    return out;
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_ascii_alnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out += ch;
        } else if (ch == ' ') {
            // A literal '+' goes to the escape below, which keeps the two apart: "a b+c" gives
            // "a+b%2Bc". percent_decode leaves '+' alone, so it does not undo this.
            out += '+';
        } else {
            append_percent_escape(out, c);
        }
    }
    return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
    // Bytes from 0x80 up pass this test and reach the default, so they are not forbidden.
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = utf8_sequence_length(bytes, i);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            i += broken_prefix_length(bytes, i);
        }
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folds A-Z without the locale; bytes outside ASCII must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the '&' of an entity just written is not escaped again.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string shell_single_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Single quotes in a shell can't hold a quote, so the string is closed, an escaped quote
        // added and the string opened again. Empty text gives just two quotes.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace norvane::codec
