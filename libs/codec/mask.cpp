/*
 * Finds each "://" in free text, walks back to the start of the scheme and forward to the end of
 * the URL, and writes scheme and host in place of the whole. Text between URLs is copied as it
 * stands, with `copied` marking how far the input has been dealt with.
 */
#include "libs/codec/mask.hpp"
#include "libs/codec/ascii.hpp"

namespace norvane::codec {

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Where a URL written inside free text ends.
bool ends_url(char c) {
    // The cast matters where char is signed: UTF-8 bytes above 0x7f would otherwise be negative
    // and end the URL.
    return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`' || c == '\\';
}

}  // namespace

std::string mask_urls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string_view::npos) {
        // Stops at `copied`, so a scheme never reaches back into text already written out.
        std::size_t start = pos;
        while (start > copied && is_scheme_char(text[start - 1])) --start;
        // A scheme begins with a letter.
        while (start < pos && !is_ascii_alpha(text[start])) ++start;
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
        // The last '@' is taken, so "u:p@q@host" still comes down to "host".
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

}  // namespace norvane::codec
