/*
 * Turns URL text into a Url record, writes such a record back to text, and masks private parts of
 * URLs for messages. Text is first stripped, then its scheme picks the route: http, https, ws, wss
 * and ftp are split, decoded and normalised by hand here, while other schemes go through libcurl's
 * URL API. On top of that parser sit a reader for subscription URLs that may lack a "?", and a
 * normaliser that accepts only http and https. Masking works on raw text without parsing, so it
 * also serves for input that failed to parse.
 */
#include "src/config/profiles/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "libs/codec/ascii.hpp"
#include "libs/codec/ip_text.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"

namespace norvane::config {

namespace {

// ------------------------------------------------------------ encode sets

enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// True for DEL and bytes of 0x80 and above as well, so a multi-byte UTF-8 character is escaped
// byte by byte.
bool in_c0_control_set(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}

// The sets build on each other: Userinfo contains Path, which contains Query. "%" is in none of
// them, so an escape already in the input, such as "%20", passes through unchanged and encoding a
// text twice gives the same result as once.
bool in_set(unsigned char c, EncodeSet set) {
    if (in_c0_control_set(c)) return true;
    switch (set) {
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            codec::append_percent_escape(out, c);
        } else {
            out += ch;
        }
    }
}

// --------------------------------------------------------------- schemes

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    // This table also decides which parser a URL gets, through parsed_here: adding a scheme here
    // moves it from libcurl to parse_special.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The schemes parsed here; "file" and the rest go to libcurl.
bool parsed_here(std::string_view scheme) {
    return default_port(scheme).has_value();
}

// The scheme before the first ":", lower-cased, or nothing when the text does
// not start with one.
std::optional<std::string> leading_scheme(std::string_view input) {
    // Must see text with no leading blanks, since the first character has to be a letter. The
    // result has the same length as the scheme in the input, which parse_special relies on to skip
    // it.
    if (input.empty() || !codec::is_ascii_alpha(input.front())) return std::nullopt;
    std::string scheme;
    for (char c : input) {
        if (c == ':') return scheme;
        // A character that cannot be in a scheme, met before any ":", ends the search, so "a/b:c"
        // has no scheme.
        if (!(codec::is_ascii_alpha(c) || codec::is_ascii_digit(c) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
        scheme += codec::ascii_lower(c);
    }
    return std::nullopt;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string strip_input(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// ------------------------------------------------------------------ hosts

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    // Reads one part in decimal, hex or octal by its prefix: "31", "0x1F" and "037" all give 31.
    // An empty part is no number.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" gets here empty, and it counts as zero. A lone "0" is too short for either
    // prefix and is read as decimal.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d = codec::hex_digit_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * radix + d;
        // Stops long digit strings before the 64-bit value can wrap round. Whatever is returned
        // here exceeds both limits in parse_ipv4, 255 for a leading part and 2^32 for the last, so
        // the address is refused.
        if (value > 0xFFFFFFFFULL * 256) return value;  // large enough to fail the range check
    }
    return value;
}

// The result has at least one part, even for empty text, so callers may use back() unchecked.
// Empty parts are kept: "1.2." gives "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && codec::is_ascii_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last one fills all the bytes that the earlier ones leave.
Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    }
    // The last part may span 5 - n bytes for n parts, so the limit is 256 for four parts, 256^3
    // for two and 256^4 for one.
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    // Each leading part goes to its own byte from the top. For "127.1" this is 1 + (127 << 24),
    // which prints as 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

// Takes the text between the brackets. Going through the 16 bytes gives different spellings of one
// address the same host text, and the brackets are put back for href.
Result<std::string> parse_ipv6(std::string_view inner) {
    std::string text(inner);
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return fail("invalid IPv6 address");
    return "[" + codec::ipv6_text(bytes) + "]";
}

// The ASCII form of a domain: lower-cased, internationalised labels in their
// "xn--" form.
Result<std::string> domain_to_ascii(const std::string& domain) {
    // libidn2 is called only if some byte is outside ASCII; a pure ASCII domain is just
    // lower-cased.
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out = domain;
        for (char& c : out) c = codec::ascii_lower(c);
        return out;
    }
    char* converted = nullptr;
    int rc = ::idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // Takes ownership before the result is checked, so the buffer is released on the failure
    // return too.
    std::unique_ptr<char, void (*)(void*)> owner(converted, ::idn2_free);
    if (rc != IDN2_OK || converted == nullptr) return fail("invalid international domain name");
    std::string out = converted;
    for (char& c : out) c = codec::ascii_lower(c);
    return out;
}

Result<std::string> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    std::string domain = codec::utf8_lossy(codec::percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    if (ascii->empty()) return fail("empty host");
    for (char c : *ascii) {
        if (codec::is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return fail("invalid domain character");
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ------------------------------------------------------------------ paths

bool is_single_dot(std::string_view s) {
    // The escaped dot counts as well, because parse_path leaves "%2e" as it is in its buffer.
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && codec::ascii_lower(s[2]) == 'e');
}

// Covers the four spellings made of plain and escaped dots, with "E" in either case.
bool is_double_dot(std::string_view s) {
    auto lower = [](std::string_view t) {
        std::string out(t);
        for (char& c : out) c = codec::ascii_lower(c);
        return out;
    };
    std::string l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Parses a path of a URL parsed here, from just after the host. With
// `override_path` set (the path setter), "?" and "#" are part of the path.
// Returns where the path ended.
std::size_t parse_path(std::string_view rest, std::vector<std::string>& segments, bool override_path) {
    // Builds one segment at a time and resolves dot segments as it goes. What it appends to
    // `segments` is never empty at the end: an empty path yields one empty segment, which
    // join_path turns into "/".
    std::size_t i = 0;
    if (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
    std::string buffer;
    for (;; ++i) {
        // The loop runs once past the last character so that the final segment is also handled.
        bool end = i >= rest.size();
        char c = end ? '\0' : rest[i];
        bool slash = !end && (c == '/' || c == '\\');
        bool stop = !override_path && !end && (c == '?' || c == '#');
        if (end || slash || stop) {
            if (is_double_dot(buffer)) {
                // With nothing left to remove, ".." at the root has no effect.
                if (!segments.empty()) segments.pop_back();
                // A dot segment that ends the path leaves an empty segment, which keeps the
                // trailing slash: "/a/b/.." becomes "a" and "", joined as "/a/". If a slash
                // follows, the next segment takes that place.
                if (!slash) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (!slash) segments.emplace_back();
            } else {
                segments.push_back(std::move(buffer));
            }
            // The buffer may have been moved from, so it is cleared before reuse.
            buffer.clear();
            if (!slash) return i;
            continue;
        }
        auto b = static_cast<unsigned char>(c);
        if (in_set(b, EncodeSet::Path)) {
            codec::append_percent_escape(buffer, b);
        } else {
            buffer += c;
        }
    }
}

// Puts a slash before each segment, so an empty last segment shows as a trailing slash.
std::string join_path(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

// -------------------------------------------------- URLs parsed here

Result<Url> parse_special(std::string scheme, std::string_view input) {
    // `input` must begin with `scheme` and a colon, and the scheme must have a default port, which
    // is dereferenced below without a check. parse_url ensures both.
    Url url;
    url.scheme = std::move(scheme);
    std::string_view rest = input.substr(url.scheme.size() + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

    std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // The last "@" ends the credentials, and earlier ones belong to them: in "a@b:c@h" the user is
    // "a%40b", the password "c" and the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        // Only the first colon separates user from password; further ones are escaped as "%3A" in
        // the password.
        std::size_t colon = credentials.find(':');
        append_encoded(url.username, credentials.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) {
            append_encoded(url.password, credentials.substr(colon + 1), EncodeSet::Userinfo);
        }
    }

    // The port starts at a ":" outside square brackets.
    std::size_t colon = std::string_view::npos;
    // Colons inside an IPv6 address must not be taken for the port separator: in "[::1]:8080" the
    // port starts after the "]".
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) return fail("empty host");
    if (colon != std::string_view::npos) {
        std::string_view port_text = authority.substr(colon + 1);
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!codec::is_ascii_digit(c)) return fail("invalid port number");
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so the 32-bit value cannot overflow however long the text
            // is. Leading zeros are fine: "0080" is 80.
            if (port > 65535) return fail("invalid port number");
        }
        if (!port_text.empty() && port != *default_port(url.scheme)) {
            url.port = static_cast<std::uint16_t>(port);
        }
    }
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(std::move(host.error()));
    url.host = std::move(*host);

    std::vector<std::string> segments;
    std::size_t path_end = parse_path(rest, segments, false);
    url.path = join_path(segments);
    rest = rest.substr(path_end);
    if (!rest.empty() && rest.front() == '?') {
        std::size_t hash = rest.find('#');
        // Set even when nothing follows the "?", so that href writes the "?" again. The same holds
        // for the fragment and its "#".
        url.query.emplace();
        // The length is hash - 1 because the text starts after the "?": in "?a=1#x" the "#" is at
        // 4, leaving the three characters "a=1".
        append_encoded(*url.query, rest.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                       EncodeSet::SpecialQuery);
        rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    }
    if (!rest.empty() && rest.front() == '#') {
        url.fragment.emplace();
        append_encoded(*url.fragment, rest.substr(1), EncodeSet::Fragment);
    }
    return url;
}

// ------------------------------------------------ URLs parsed by libcurl

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Gives nothing when libcurl reports the part as missing. The text is copied because libcurl's own
// buffer has to be released with curl_free.
std::optional<std::string> curl_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
}

Result<Url> parse_with_curl(const std::string& input) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u) return fail("out of memory");
    // The flag lets through schemes that libcurl itself cannot transfer; without it they would be
    // refused as unsupported.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    Url url;
    url.scheme = curl_part(u.get(), CURLUPART_SCHEME).value_or("");
    url.username = curl_part(u.get(), CURLUPART_USER).value_or("");
    url.password = curl_part(u.get(), CURLUPART_PASSWORD).value_or("");
    // Host, query and fragment stay optional instead of falling back to empty text, since href
    // writes their delimiters only when they are present.
    url.host = curl_part(u.get(), CURLUPART_HOST);
    if (auto port = curl_part(u.get(), CURLUPART_PORT)) {
        url.port = static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10));
    }
    url.path = curl_part(u.get(), CURLUPART_PATH).value_or("");
    url.query = curl_part(u.get(), CURLUPART_QUERY);
    url.fragment = curl_part(u.get(), CURLUPART_FRAGMENT);
    return url;
}

// ----------------------------------------------------------- form encoding

std::string form_decode(std::string_view piece) {
    // "+" has to become a space before the escapes are decoded, otherwise an escaped plus would be
    // lost too: "a+b%2Bc" gives "a b+c".
    std::string plus_as_space(piece);
    for (char& c : plus_as_space) {
        if (c == '+') c = ' ';
    }
    return codec::utf8_lossy(codec::percent_decode(plus_as_space));
}

// The pairs of a form text, re-encoded and joined by "&".
std::string reencode_form(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    // `start` can equal the size after a trailing "&", which yields one last empty piece. Empty
    // pieces are dropped and a name without "=" gets an empty value, so "a&&b=1" becomes "a=&b=1".
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        std::string_view piece =
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            std::string name = form_decode(piece.substr(0, eq));
            std::string value =
                eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
            if (!out.empty()) out += '&';
            out += codec::form_urlencode(name);
            out += '=';
            out += codec::form_urlencode(value);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point at the start (or, with `from_end`, at the end) of valid
// UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, bool from_end) {
    // `s` must not be empty. Both callers check this first.
    std::size_t start = 0;
    if (from_end) {
        start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    }
    auto b0 = static_cast<unsigned char>(s[start]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text gives the replacement character and the bytes that
    // remain, so callers neither run past the end nor stand still.
    if (start + len > s.size()) return {0xFFFD, s.size() - start};
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // Each continuation byte adds six bits: for C2 A0 this is 0x02 << 6 | 0x20, the no-break space
    // 0xA0.
    for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[start + k]) & 0x3F);
    return {cp, len};
}

// Steps by whole code points from both ends, so multi-byte blanks such as U+3000 are removed
// entire. The result is a view into the caller's text.
std::string_view trim_unicode_white_space(std::string_view s) {
    while (!s.empty()) {
        auto [cp, len] = code_point_at(s, false);
        if (!is_unicode_white_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        auto [cp, len] = code_point_at(s, true);
        if (!is_unicode_white_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace

// Adds no escaping, so the fields must already be encoded. Credentials and port are written only
// along with a host; a password without a user name gives ":password@".
std::string Url::href() const {
    std::string out = scheme;
    out += ':';
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// The scheme is read from the stripped text, and a text without one is an error because there is
// no base URL to resolve it against.
Result<Url> parse_url(std::string_view raw) {
    std::string input = strip_input(raw);
    auto scheme = leading_scheme(input);
    if (!scheme) return fail("relative URL without a base");
    if (parsed_here(*scheme)) return parse_special(std::move(*scheme), input);
    return parse_with_curl(input);
}

Result<Url> parse_subscription_url(std::string_view text) {
    auto parsed = parse_url(text);
    if (!parsed) {
        return fail(fmt::format("failed to parse subscription URL: {}, input: {}", parsed.error().message(),
                                codec::outside(mask_url(text))));
    }
    Url url = std::move(*parsed);
    // Any query, even an empty one, means that "&" in the path is left alone.
    if (url.query) return url;
    std::size_t amp = url.path.find('&');
    if (amp == std::string::npos) return url;
    std::string head = url.path.substr(0, amp);
    std::string rest = url.path.substr(amp + 1);
    if (parsed_here(url.scheme)) {
        std::vector<std::string> segments;
        // Cutting at "&" can expose a dot segment: "/a/..&x=1" leaves "/a/..", which has to
        // resolve to "/". The path is already encoded, and parsing it again does not escape it
        // twice.
        parse_path(head, segments, true);
        url.path = join_path(segments);
    } else {
        url.path = std::move(head);
    }
    url.query = reencode_form(rest);
    return url;
}

// Trims Unicode blanks first, which parse_url would not do. The scheme is tested before tabs and
// line breaks are stripped, so one broken by a tab is refused here although parse_url would take
// it.
std::optional<std::string> normalize_http_url(std::string_view text) {
    std::string_view trimmed = trim_unicode_white_space(text);
    auto scheme = leading_scheme(trimmed);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    auto url = parse_url(trimmed);
    if (!url || !url->host) return std::nullopt;
    return url->href();
}

std::string mask_url(std::string_view text) {
    std::size_t qmark = text.find('?');
    std::string_view base = text.substr(0, qmark);
    std::string out;

    std::size_t sep = base.find("://");
    std::string_view prefix = base;
    if (sep != std::string_view::npos) {
        std::size_t slash = base.find('/', sep + 3);
        prefix = base.substr(0, slash);
    }
    // Either empty or starting with "/", in which case the first piece below is empty and the join
    // restores the leading slash.
    std::string_view path = base.substr(prefix.size());
    if (sep != std::string_view::npos) {
        std::string_view after = prefix.substr(sep + 3);
        std::size_t at = after.rfind('@');
        if (at != std::string_view::npos) {
            out.append(prefix.substr(0, sep + 3));
            out += "***";
            out.append(after.substr(at));
        } else {
            out.append(prefix);
        }
    } else {
        out.append(prefix);
    }

    if (!path.empty()) {
        std::size_t start = 0;
        bool first = true;
        for (;;) {
            std::size_t slash = path.find('/', start);
            std::string_view piece =
                path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (!first) out += '/';
            first = false;
            // Pieces of up to 16 bytes stay readable; from 17 on they are replaced.
            if (piece.size() > 16) {
                out += "***";
            } else {
                out.append(piece);
            }
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }

    if (qmark != std::string_view::npos) {
        out += '?';
        std::string_view query = text.substr(qmark + 1);
        std::size_t start = 0;
        bool first = true;
        for (;;) {
            std::size_t amp = query.find('&', start);
            std::string_view piece =
                query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            if (!first) out += '&';
            first = false;
            std::size_t eq = piece.find('=');
            // Splits at the first "=", so "a=b=c" becomes "a=***".
            if (eq != std::string_view::npos) {
                out.append(piece.substr(0, eq));
                out += "=***";
            } else {
                out.append(piece);
            }
            if (amp == std::string_view::npos) break;
            start = amp + 1;
        }
    }
    return out;
}

// Copies the text up to each http or https URL, masks the URL and continues after it.
std::string mask_urls_in_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t http = text.find("http://");
        std::size_t https = text.find("https://");
        // A failed search gives npos, the largest value, so the minimum is the nearer match, and
        // npos only if neither was found.
        std::size_t at = std::min(http, https);
        if (at == std::string_view::npos) break;
        out.append(text.substr(0, at));
        text.remove_prefix(at);
        // The text starts with "http" here, so at least those characters are consumed and the
        // outer loop always moves forward.
        std::size_t end = 0;
        while (end < text.size()) {
            char c = text[end];
            if (c == '"' || c == '\'' || c == ')' || c == ']') break;
            // Decodes whole code points so that a non-ASCII blank, such as U+3000, also ends the
            // URL.
            auto [cp, len] = code_point_at(text.substr(end), false);
            if (is_unicode_white_space(cp)) break;
            end += len;
        }
        out += mask_url(text.substr(0, end));
        text.remove_prefix(end);
    }
    // What remains after the last URL, or the entire text if there was none.
    out.append(text);
    return out;
}

}  // namespace norvane::config
