/*
 * Turns raw network bytes into UTF-8 text without failing on bad input. content_type_charset
 * extracts a lower-cased label from a Content-Type value, and decode_body_text uses such a label
 * to choose between the built-in UTF-8 check and iconv. Bytes that cannot be decoded become
 * replacement characters, and a label unknown to iconv falls back to UTF-8. percent_decode stands
 * apart and returns raw bytes, which utf8_lossy can clean up.
 */
#include "src/utils/net/text_codec.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace norvane::net {

namespace {

// U+FFFD, the Unicode replacement character, encoded as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Changes ASCII letters alone and does not depend on the locale, unlike std::tolower.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is invalid
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t len;
    // These limits apply to the second byte only; later bytes always use 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F
        // would be a surrogate. The limits for 0xF0 and 0xF4 likewise exclude overlong forms and
        // values above U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read, or a sequence cut off at the end would be
    // read past the view.
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return len;
}

// Length of the longest prefix of a broken sequence at `i` that could still
// have become valid; the whole prefix counts as one replacement, as the
// WHATWG decoder does.
std::size_t broken_prefix_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // Starts at 1, so the caller always moves forward. For E2 82 41 it returns 2: one replacement
    // covers E2 82, and the "A" is kept.
    std::size_t k = 1;
    while (k < len && i + k < s.size()) {
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        ++k;
    }
    return k;
}

// Expects lower case, as content_type_charset returns it. An empty label, meaning no charset was
// given, counts as UTF-8.
bool is_utf8_label(std::string_view cs) {
    return cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "unicode-1-1-utf-8";
}

}  // namespace

// Makes a single pass, so "%2541" becomes "%41" and not "A". A plus sign stays as it is, and the
// result may hold any bytes, including zero and invalid UTF-8.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. Malformed escapes are copied as they stand:
        // "%41%zz%4" gives "A%zz%4".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = valid_sequence_length(bytes, i);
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


// Returns the first charset parameter, or an empty string when there is none. For text/html;
// Charset="ISO-8859-1" the result is iso-8859-1.
std::string content_type_charset(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        std::size_t next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
        while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos) {
            std::string name;
            for (char c : param.substr(0, eq)) name += ascii_lower(c);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            if (name == "charset") {
                std::string_view value = param.substr(eq + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                // The size check keeps a lone quote from being taken as both the opening and the
                // closing one.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                std::string out;
                for (char c : value) out += ascii_lower(c);
                return out;
            }
        }
        // next counts from the start of rest, which lies one past pos, hence the added 1.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return {};
}

std::string decode_body_text(std::string_view bytes, std::string_view charset) {
    if (is_utf8_label(charset)) return utf8_lossy(bytes);
    std::string cs(charset);
    // Labels the web treats as Windows-1252.
    if (cs == "iso-8859-1" || cs == "latin1" || cs == "us-ascii" || cs == "ascii") cs = "windows-1252";
    iconv_t cd = iconv_open("UTF-8", cs.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);  // unknown label: read as UTF-8
    std::string out;
    std::vector<char> buffer(4096);
    // iconv's interface wants a non-const pointer, but it does not write to the input.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
        // Appended before the result is checked, because iconv may have converted good text ahead
        // of the byte it stopped at.
        out.append(buffer.data(), buffer.size() - dst_left);
        if (r == static_cast<std::size_t>(-1)) {
            // The output buffer was full; in and in_left have already advanced, so the next round
            // goes on with an empty buffer.
            if (errno == E2BIG) continue;
            // Invalid or truncated input: replace one byte and go on.
            out.append(kReplacement);
            ++in;
            --in_left;
            // Puts the converter back into its initial state, so the broken sequence does not
            // affect what follows.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Flush any shift state.
    char* dst = buffer.data();
    // Stateful encodings may still owe some output after the last input byte.
    std::size_t dst_left = buffer.size();
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    iconv_close(cd);
    return out;
}

}  // namespace norvane::net
