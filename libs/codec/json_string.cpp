/*
 * Writes text as a quoted JSON string in one pass, copying stretches that need no change in one go
 * and breaking off only for an escape or a replacement.
 */
#include "libs/codec/json_string.hpp"

#include "libs/codec/utf8.hpp"

namespace norvane::codec {

namespace {

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\r':
            out += "\\r";
            return;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // Runs of bytes that need no escape are copied whole.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // A well-formed multi-byte sequence stays in the current run; a length of 0 falls
            // through to the replacement, which consumes one byte.
            if (std::size_t len = utf8_sequence_length(text, i)) {
                i += len;
                continue;
            }
        }
        out.append(text.data() + run, i - run);
        if (c >= 0x80) {
            out += "\xEF\xBF\xBD";
        } else {
            append_escape(out, c);
        }
        // The next run starts after the byte just handled. For "a\nb" the run "a" is copied, the
        // escape written, and run becomes 2, so that "b" is left for the final append.
        run = ++i;
    }
    out.append(text.data() + run, i - run);
    out += '"';
}

}  // namespace norvane::codec
