/*
 * Formats times, identifiers, error texts and JSON, and decodes URL queries and host names for the
 * stub core. The two RFC 3339 formatters share one helper for the UTC part and differ in how they
 * print the fraction. Query text is split into pairs first and percent-decoded afterwards, then
 * looked up by key. Apart from a per-thread random generator, the code here keeps no state of its
 * own between calls.
 */
#include "tests/support/stub-core/util.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <ctime>
#include <random>

namespace norvane::stub_core {

namespace {

std::string utc_seconds(std::chrono::system_clock::time_point t, long& nanos) {
    auto since = t.time_since_epoch();
    // floor rounds towards the past, so nanos is never negative, even before 1970: -0.25 s becomes
    // second -1 plus 750000000 ns.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    std::time_t tt = secs.count();
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

}  // namespace

std::string rfc3339_nano(std::chrono::system_clock::time_point t) {
    long nanos = 0;
    std::string out = utc_seconds(t, nanos);
    // Trailing zeros are dropped: 120 ms is padded to "120000000" and printed as ".12". A whole
    // second gets no fraction and no dot.
    if (nanos != 0) {
        std::string frac = fmt::format("{:09d}", nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + "Z";
}

std::string rfc3339_fixed(std::chrono::system_clock::time_point t) {
    long nanos = 0;
    std::string out = utc_seconds(t, nanos);
    // Keeps all nine digits, so the same 120 ms prints as ".120000000".
    return fmt::format("{}.{:09d}Z", out, nanos);
}

// Uses the local time zone, unlike the two formatters above.
std::string clock_time(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

std::string uuid_v4() {
    // One generator per thread, so concurrent calls need no lock.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    unsigned char b[16];
    for (int i = 0; i < 16; i += 8) {
        auto v = gen();
        std::memcpy(b + i, &v, 8);
    }
    // Sets the version to 4 in the high half of byte 6 (0xab becomes 0x4b) and the variant to
    // binary 10 in the top bits of byte 8 (0xff becomes 0xbf).
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An escape needs two characters after the sign. "%2F" gives 2 * 16 + 15 = 47, a slash;
        // incomplete or non-hex escapes such as "100%" or "%zz" stay as they are.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the digits so that output isn't decoded twice: "%2541" becomes "%41". The
                // continue also keeps a decoded "%2B" a plus when plus_as_space is set.
                i += 2;
                continue;
            }
        }
        out += (plus_as_space && c == '+') ? ' ' : c;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        // Splitting comes before decoding, so "%26" or "%3D" inside a value can't act as a
        // separator. "a=1&&b" gives ("a", "1") and ("b", ""); repeated keys are all kept, in
        // order.
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string_view key = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        out.emplace_back(percent_decode(key, true), percent_decode(value, true));
    }
    return out;
}

// Returns the first match, or null if the key is absent, which differs from a key with an empty
// value. The pointer refers into query and is valid only while that vector lives unchanged.
const std::string* query_value(const std::vector<std::pair<std::string, std::string>>& query,
                               std::string_view key) {
    for (const auto& [k, v] : query)
        if (k == key) return &v;
    return nullptr;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, so bytes above 127 must pass through unsigned
    // char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string os_error_text(int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string core_json(const nlohmann::ordered_json& value) {
    // Compact output. Invalid UTF-8 turns into the replacement character, where the default
    // handler would throw.
    std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size() + 8);
    // In JSON these three characters occur only inside strings, so replacing them in the finished
    // text keeps it valid, and a parser reads back the same characters.
    for (char c : raw) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool is_loopback_host(std::string_view host) {
    // Strips the brackets a URL puts around an IPv6 literal, which inet_pton doesn't accept.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string lower = to_lower(host);
    // ".localhost" has 10 characters, so the size check demands a label in front of the dot.
    if (lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"))) return true;
    std::string h(host);
    in_addr v4{};
    // The whole range with first octet 127 counts as loopback. Other names aren't resolved and
    // give false.
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}  // namespace norvane::stub_core
