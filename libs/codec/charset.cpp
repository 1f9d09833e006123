/*
 * Reads the charset label out of a Content-Type value and converts body bytes to UTF-8 through
 * iconv. The label comes back lower-cased, which the decoder relies on, as it compares labels
 * exactly. An empty or UTF-8 label, or one that iconv does not know, leads to utf8_lossy, so
 * decoding has no failure result for a caller to handle.
 */
#include "libs/codec/charset.hpp"

#include "libs/codec/ascii.hpp"
#include "libs/codec/text.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace norvane::codec {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Expects lower case: "UTF-8" in capitals would not match here and would go through iconv instead.
bool is_utf8_label(std::string_view cs) {
    return cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "unicode-1-1-utf-8";
}

}  // namespace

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
            std::string name = ascii_lower(param.substr(0, eq));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            if (name == "charset") {
                std::string_view value = param.substr(eq + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                // The size check keeps a lone quotation mark from counting as both the opening and
                // the closing one.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                return ascii_lower(value);
            }
        }
        // `next` counts from pos + 1, so it is turned back into an offset in the whole value: in
        // "a;b;c" pos 1 and next 1 give 3, the second semicolon.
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
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer.data(), buffer.size() - dst_left);
        if (r == static_cast<std::size_t>(-1)) {
            // E2BIG says only that the 4096-byte buffer is full. What it held is already in `out`
            // and `in` has moved on, so the next round continues with an empty buffer.
            if (errno == E2BIG) continue;
            // Invalid or truncated input: replace one byte and go on.
            out.append(kReplacement);
            // iconv leaves `in` at the start of the sequence it rejected, so stepping over one
            // byte is what keeps the loop from meeting the same error forever.
            ++in;
            --in_left;
            // Puts the converter back in its initial state, so that the bad bytes do not affect
            // how the rest is read.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Flush any shift state.
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    iconv_close(cd);
    return out;
}

}  // namespace norvane::codec
