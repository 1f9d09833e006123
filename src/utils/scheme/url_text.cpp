/*
 * Decodes percent and form encodings and decides whether a text is an absolute URL. The check
 * first strips the input as a URL parser would, then takes the scheme; for schemes that need a
 * host it cuts out the authority and passes host and port to separate validators. A domain is
 * percent-decoded before it is judged, and one that ends in a number must hold up as an IPv4
 * address. The functions keep no state, and their helpers answer with a bool or an empty optional
 * instead of an error text.
 */
#include "src/utils/scheme/url_text.hpp"

#include "libs/codec/ascii.hpp"
#include "libs/codec/text.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace norvane::scheme {

namespace {

// Leading and trailing C0 controls and spaces go, and tabs and line ends
// anywhere, as the URL parser does before it reads anything.
std::string url_input(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // Removing line ends inside the text joins what they split: "ht", a tab and "tp:" read as
    // "http:".
    std::string out;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// Reads up to the first ':' and gives nothing if a character not allowed in a scheme comes
// earlier, or if no ':' comes at all. "/relative" fails on its first character.
std::optional<std::string> scheme_of(std::string_view input) {
    if (input.empty() || !codec::is_ascii_alpha(input.front())) return std::nullopt;
    for (std::size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        if (c == ':') {
            std::string scheme;
            for (char s : input.substr(0, i)) scheme += codec::ascii_lower(s);
            return scheme;
        }
        if (!codec::is_ascii_alpha(c) && !codec::is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    return std::nullopt;
}

// Expects lower case, which scheme_of provides.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool valid_port(std::string_view port) {
    if (port.empty()) return true;
    std::uint32_t value = 0;
    for (char c : port) {
        if (!codec::is_ascii_digit(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so a long row of digits is refused before the 32-bit value can
        // overflow.
        if (value > 65535) return false;
    }
    return true;
}

// Takes the text between the brackets and looks at its characters alone; at least one ':' must be
// among them.
bool valid_ipv6(std::string_view inside) {
    if (inside.empty()) return false;
    for (char c : inside)
        if (codec::hex_digit_value(c) < 0 && c != ':' && c != '.') return false;
    return inside.find(':') != std::string_view::npos;
}

// A host that ends in a number is read as an IPv4 address and must be one.
bool valid_numeric_host(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot is allowed: "127.0.0.1." splits into five parts, and the empty last one is
    // dropped. A sole empty part stays and is refused below.
    if (!parts.empty() && parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view p = parts[i];
        if (p.empty()) return false;
        int base = 10;
        // The prefix sets the base of each part by itself, so "0x7f.1" mixes bases. A plain "0" is
        // too short for the octal branch and stays decimal.
        if (p.size() > 1 && p[0] == '0' && codec::ascii_lower(p[1]) == 'x') {
            base = 16;
            p.remove_prefix(2);
        } else if (p.size() > 1 && p[0] == '0') {
            base = 8;
            p.remove_prefix(1);
        }
        std::uint64_t value = 0;
        for (char c : p) {
            int d = codec::hex_digit_value(c);
            // The helper knows digits up to 'f', so the base has to be compared too: "08" fails
            // because 8 is no octal digit.
            if (d < 0 || d >= base) return false;
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
            if (value > 0xFFFFFFFFull) return false;
        }
        std::uint64_t limit = i + 1 == parts.size() ? (1ull << (8 * (5 - parts.size()))) - 1 : 255;
        if (value > limit) return false;
    }
    return true;
}

// Looks at the last label alone, ignoring one final dot. "a.1" counts as a number and is then
// refused as an address, whereas "1.a" stays a domain.
bool ends_in_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && codec::is_ascii_digit(c);
    if (digits) return true;
    if (last.size() >= 2 && last[0] == '0' && codec::ascii_lower(last[1]) == 'x') {
        for (char c : last.substr(2))
            if (codec::hex_digit_value(c) < 0) return false;
        return true;
    }
    return false;
}

bool valid_domain(std::string_view host) {
    std::string decoded = codec::percent_decode(host);
    if (decoded.empty()) return false;
    for (char c : decoded) {
        if (codec::is_forbidden_domain_byte(static_cast<unsigned char>(c))) return false;
    }
    if (ends_in_number(decoded)) return valid_numeric_host(decoded);
    return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    // UTF-8 is repaired after decoding, since a character may be spread over several escapes.
    return codec::utf8_lossy(codec::percent_decode(text));
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // Equality is allowed because a trailing '&' leaves start at the very end, where the piece is
    // empty and skipped.
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        std::string_view piece = text.substr(start, amp == std::string_view::npos ? text.npos : amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            std::string name(piece.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
            // Plus signs are replaced before the escapes are decoded, so that "x+y%2B" gives "x
            // y+" and an escaped plus survives.
            for (char& c : name)
                if (c == '+') c = ' ';
            for (char& c : value)
                if (c == '+') c = ' ';
            pairs.emplace_back(percent_decode(name), percent_decode(value));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return pairs;
}

std::string url_scheme(std::string_view text) {
    std::string input = url_input(text);
    return scheme_of(input).value_or("");
}

bool is_absolute_url(std::string_view text) {
    std::string input = url_input(text);
    auto scheme = scheme_of(input);
    if (!scheme) return false;
    if (!is_special(*scheme)) return true;
    // The scheme has the same length in lower case, so its size plus one skips past the ':'. The
    // view points into input, which must outlive it.
    std::string_view rest = std::string_view(input).substr(scheme->size() + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    // The last '@' ends the credentials, so one inside a password does not cut the host short.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host is handled apart because its own colons would be mistaken for the start of
    // the port.
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = host.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
        if (!valid_ipv6(host.substr(1, close - 1))) return false;
    } else {
        if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        if (!valid_domain(host)) return false;
    }
    return valid_port(port);
}

}  // namespace norvane::scheme
