/*
 * Carries out an HTTPS request with libcurl, one redirect hop at a time. send checks the URL text
 * and the headers, then loops: each pass builds a new curl handle and a new Hop, runs the
 * transfer, and either ends with a response or moves on to the redirect target. The address rule
 * is applied twice, by validate_url to hosts written as IP addresses and by open_socket to the
 * addresses curl is about to connect to, so a name is judged by what it resolves to. The callbacks
 * talk to send only through Hop, which has to stay alive until the transfer is over. One deadline
 * covers the whole chain.
 */
#include "src/utils/net/public_request.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "libs/codec/ascii.hpp"
#include "libs/codec/text.hpp"
#include "src/utils/net/curl_transfer.hpp"
#include "src/utils/net/trust_roots.hpp"
#include "src/utils/net/url.hpp"

namespace norvane::net {

namespace {

// Upper bound for connecting: a 20 second request gets 10 seconds to connect, a 5 second request
// gets 5.
constexpr std::chrono::seconds kConnectCeiling{10};

bool is_loopback_v4(std::array<std::uint8_t, 4> a) {
    return a[0] == 127;
}

// Takes the IPv4 address out of the form ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the
// four IPv4 bytes. Other addresses give nullopt.
std::optional<std::array<std::uint8_t, 4>> mapped_v4(const std::array<std::uint8_t, 16>& a) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.data(), kPrefix, sizeof kPrefix) != 0) return std::nullopt;
    return std::array<std::uint8_t, 4>{a[12], a[13], a[14], a[15]};
}

// Counts ::1 and also a mapped 127.x.x.x as loopback, so that the exception for tests covers both
// ways of writing it.
bool is_loopback_v6(const std::array<std::uint8_t, 16>& a) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a == kLoopback) return true;
    auto v4 = mapped_v4(a);
    return v4 && is_loopback_v4(*v4);
}

// The address rule with the tests' loopback exception.
bool refused_v4(std::array<std::uint8_t, 4> a, bool allow_loopback) {
    return is_blocked_ipv4(a) && !(allow_loopback && is_loopback_v4(a));
}
bool refused_v6(const std::array<std::uint8_t, 16>& a, bool allow_loopback) {
    return is_blocked_ipv6(a) && !(allow_loopback && is_loopback_v6(a));
}

// Has three outcomes: true for a refused literal, false for an accepted one, nullopt when the host
// is no IP literal and has to be judged as a name. The copy is there because inet_pton wants a
// terminated string.
std::optional<bool> literal_refused(std::string_view host, bool allow_loopback) {
    std::string text(host);
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return refused_v4(v4, allow_loopback);
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return refused_v6(v6, allow_loopback);
    return std::nullopt;
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61). Bytes from
    // 0x80 up stay above 'z' and fail.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
        return false;
    // The length 3 is given explicitly because a view built from the bare literal would end before
    // the zero byte. A line break in a value would start a new header line.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What one exchange gathers; curl's callbacks write into it.
struct Hop {
    bool allow_loopback = false;
    // Only chooses the wording of a failure; the refusal itself happens in open_socket.
    bool refused_address = false;
    // Set by the first call of on_body, so it stays false for an answer without body data. It
    // separates a failure while reading the body from an earlier one.
    bool head_done = false;
    bool too_large = false;
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// curl calls this with a resolved address before it connects, which makes it the place where host
// names meet the address rule. A refused address gets no socket at all.
curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* hop = static_cast<Hop*>(data);
    // Starts as refused, so an address of another family or with too short a length is turned down
    // without a rule of its own.
    bool refused = true;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        std::array<std::uint8_t, 4> a{};
        // The bytes are copied in network order, so a[0] is the first octet, as the range checks
        // expect.
        std::memcpy(a.data(), &in->sin_addr, 4);
        refused = refused_v4(a, hop->allow_loopback);
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        std::array<std::uint8_t, 16> a{};
        std::memcpy(a.data(), &in6->sin6_addr, 16);
        refused = refused_v6(a, hop->allow_loopback);
    }
    if (refused) {
        // curl goes on with the name's next address, if any.
        hop->refused_address = true;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
}

// Header values with bytes outside printable ASCII and tab are left out of the response by send.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

// Receives one header line per call. Each path returns the full byte count, since any other number
// makes curl abort the transfer. Names are stored in lower case, which header_value and the
// merging in send rely on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // An interim (1xx) answer's fields are not the response's.
        hop->headers.clear();
        return size * count;
    }
    // The blank line closes the header block and carries no field; a line without a colon is
    // passed over in the same way.
    if (line.empty()) return size * count;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    hop->headers.emplace_back(codec::ascii_lower(line.substr(0, colon)), std::string(value));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    hop->head_done = true;
    std::size_t n = size * count;
    // Checked before appending, so the stored body does not grow past the limit; a body of exactly
    // kPublicBodyLimit bytes still fits. Returning 0 for a non-empty piece makes curl stop with a
    // write error, which send replaces by its own text through too_large.
    if (hop->body.size() + n > kPublicBodyLimit) {
        hop->too_large = true;
        return 0;
    }
    hop->body.append(data, n);
    return n;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Other 3xx codes, such as 304, go back to the caller as ordinary responses.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Compares exactly, so the name must be given in lower case. With repeated fields the first one
// wins.
std::optional<std::string> header_value(const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view name) {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

}  // namespace

bool is_blocked_ipv4(std::array<std::uint8_t, 4> a) {
    const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
                            (std::uint32_t{a[2]} << 8) | std::uint32_t{a[3]};
    struct Range {
        // The bits below the prefix must be zero here, or the comparison could not succeed. The
        // prefix length has to be 1 to 32, because shifting a 32-bit value by 32 is undefined.
        std::uint32_t base;
        int bits;
    };
    static constexpr Range kRanges[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24},
        {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
    };
    return std::any_of(std::begin(kRanges), std::end(kRanges), [&](const Range& r) {
        std::uint32_t mask = ~std::uint32_t{0} << (32 - r.bits);
        return (v & mask) == r.base;
    });
}

bool is_blocked_ipv6(const std::array<std::uint8_t, 16>& a) {
    static constexpr std::array<std::uint8_t, 16> kAny{};
    if (a == kAny || is_loopback_v6(a)) return true;
    if (auto v4 = mapped_v4(a)) return is_blocked_ipv4(*v4);
    // Masking the lowest bit lets one comparison cover both fc and fd, the unique local range
    // fc00::/7.
    if ((a[0] & 0xfe) == 0xfc) return true;
    // fe80 and above: link-local, site-local and multicast.
    return a[0] == 0xff || (a[0] == 0xfe && a[1] >= 0x80);
}

std::optional<bool> is_blocked_address_literal(std::string_view host) {
    return literal_refused(host, false);
}

// Ignores case. send drops these fields silently instead of failing the request.
bool is_forbidden_request_header(std::string_view name) {
    static constexpr std::string_view kForbidden[] = {
        "te",         "host",           "upgrade",          "trailer",           "connection",
        "keep-alive", "content-length", "proxy-connection", "transfer-encoding", "proxy-authorization"};
    return std::any_of(std::begin(kForbidden), std::end(kForbidden),
                       [&](std::string_view f) { return codec::ascii_iequals(name, f); });
}

Result<std::string> PublicHttpClient::validate_url(std::string_view url) const {
    CurlUrlHandle parsed;
    std::string text(url);
    // The flag lets curl parse schemes it cannot transfer, so they reach the scheme check below
    // and get its message instead of a parse error.
    CURLUcode rc = curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
    auto scheme = parsed.part(CURLUPART_SCHEME);
    if (!scheme || *scheme != "https") return fail("blocked non-https URL (" + scheme.value_or("") + ")");
    auto host = parsed.part(CURLUPART_HOST);
    if (!host || host->empty()) return fail("URL has no host");
    std::string_view h = *host;
    // inet_pton does not accept the brackets that a URL puts around an IPv6 host.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // An accepted literal skips the name rules. For a name only the text is examined here; its
    // addresses are checked when the connection is opened.
    if (auto refused = literal_refused(h, reach_.allow_loopback)) {
        if (*refused) return fail("blocked private address");
    } else {
        while (!h.empty() && h.back() == '.') h.remove_suffix(1);
        // Trailing dots are gone and case is folded by now, so "LOCALHOST." is compared as
        // "localhost".
        std::string name = codec::ascii_lower(h);
        if (name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local"))
            return fail("blocked local host name");
    }
    auto normalised = parsed.part(CURLUPART_URL);
    if (!normalised) return fail("invalid URL: cannot be written back");
    return *normalised;
}

runtime::Task<Result<PublicResponse>> PublicHttpClient::send(PublicRequest request) const {
    auto first = validate_url(request.url);
    if (!first) co_return fail(std::move(first.error()));
    // Runs before the forbidden fields are removed, so a malformed one among them fails the
    // request too.
    for (const auto& [name, value] : request.headers) {
        if (!valid_header(name, value)) co_return fail("HTTP request failed: invalid request header");
    }

    detail::ensure_curl_initialised();
    // Out-of-range limits are adjusted, not rejected: 0 becomes 1 second and 90 becomes 60.
    const auto seconds = std::clamp(request.timeout, std::chrono::seconds(1), std::chrono::seconds(60));
    const auto timeout = reach_.second * seconds.count();
    // Fixed once, before the loop: redirects share the time and do not restart it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto connect_limit = std::min<std::chrono::steady_clock::duration>(timeout, kConnectCeiling);

    std::vector<std::string> chain{*first};
    std::string method = request.method;
    std::optional<std::string> body = std::move(request.body);
    auto headers = std::move(request.headers);
    std::erase_if(headers, [](const auto& h) { return is_forbidden_request_header(h.first); });

    for (;;) {
        // Refers into chain, so it must not be used after the push_back below, which may move the
        // strings. The next pass binds it again.
        const std::string& url = chain.back();
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // This also keeps 0 from reaching CURLOPT_TIMEOUT_MS, where it would mean no limit; less
        // than a millisecond left is cut to 0 by the cast.
        if (remaining.count() <= 0) co_return fail("HTTP request failed: operation timed out");

        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) co_return fail("failed to build HTTP client: cannot create a transfer");
        CURL* h = easy.get();
        Hop hop;
        hop.allow_loopback = reach_.allow_loopback;

        std::unique_ptr<curl_slist, ListDeleter> list;
        auto add_line = [&](const std::string& line) {
            // release comes first so that reset does not free the list that was just extended.
            // curl does not copy the list, so it has to outlive the transfer.
            list.reset(curl_slist_append(list.release(), line.c_str()));
        };
        bool has_content_type = false;
        for (const auto& [name, value] : headers) {
            if (codec::ascii_iequals(name, "content-type")) has_content_type = true;
            // "Name;" is how curl sends a field with an empty value.
            add_line(value.empty() ? name + ";" : name + ": " + value);
        }
        // The caller's body goes as it is: no guessed type, no 100-continue wait.
        if (body && !has_content_type) add_line("Content-Type:");
        // A name with nothing after the colon tells curl to leave out the field it would add
        // itself.
        if (body) add_line("Expect:");
        std::unique_ptr<curl_slist, ListDeleter> pins;
        for (const auto& pin : reach_.pinned_addresses)
            pins.reset(curl_slist_append(pins.release(), pin.c_str()));

        // curl_easy_setopt is variadic and converts nothing, so callers must pass the exact type
        // an option expects; hence 1L and the casts to long and curl_off_t.
        auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(h, opt, value) == CURLE_OK; };
        bool ok = true;
        ok &= set(CURLOPT_NOSIGNAL, 1L);
        // Lets a timed-out transfer end without waiting for a resolver thread that is still
        // running.
        ok &= set(CURLOPT_QUICK_EXIT, 1L);
        ok &= set(CURLOPT_URL, url.c_str());
        ok &= set(CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are left to the loop, where the target passes validate_url and the credentials
        // are filtered.
        ok &= set(CURLOPT_FOLLOWLOCATION, 0L);
        // Straight to the server: a proxy would resolve names where the address rule cannot see.
        ok &= set(CURLOPT_PROXY, "");
        ok &= set(CURLOPT_NOPROXY, "*");
        // Together with the next option this gives each hop a new connection, so open_socket is
        // asked again rather than an open connection being reused.
        ok &= set(CURLOPT_FORBID_REUSE, 1L);
        ok &= set(CURLOPT_FRESH_CONNECT, 1L);
        ok &= set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
        ok &= set(CURLOPT_OPENSOCKETDATA, &hop);
        ok &= set(CURLOPT_HEADERFUNCTION, on_header);
        ok &= set(CURLOPT_HEADERDATA, &hop);
        ok &= set(CURLOPT_WRITEFUNCTION, on_body);
        ok &= set(CURLOPT_WRITEDATA, &hop);
        ok &= set(CURLOPT_HTTPHEADER, list.get());
        if (pins) ok &= set(CURLOPT_RESOLVE, pins.get());
        ok &= set(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        ok &= set(CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(
                      std::min<std::chrono::milliseconds>(
                          remaining, std::chrono::duration_cast<std::chrono::milliseconds>(connect_limit))
                          .count()));
        std::string roots =
            reach_.roots_file.empty() ? platform_roots_file().string() : reach_.roots_file.string();
        if (!roots.empty()) {
            ok &= set(CURLOPT_CAINFO, roots.c_str());
            // Clears curl's default certificate directory, which could otherwise add roots beside
            // the chosen file. Without a file, curl's own defaults stay in force.
            ok &= set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        if (method == "HEAD") {
            ok &= set(CURLOPT_NOBODY, 1L);
        } else if (method != "GET" || body) {
            // A GET with a body has to be named here, because setting POSTFIELDS turns the request
            // into a POST.
            ok &= set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (body) {
            // The size is given because the body may hold zero bytes. curl keeps only the pointer,
            // so body must stay unchanged until the transfer ends.
            ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            ok &= set(CURLOPT_POSTFIELDS, body->data());
        }
        if (!ok) co_return fail("failed to build HTTP client: cannot configure the transfer");

        auto outcome = co_await detail::run_transfer(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
        if (outcome.cancelled) co_return fail("HTTP request failed: request cancelled");
        // Tested before the curl code, which in this case would only report the write error caused
        // by on_body.
        if (hop.too_large) co_return fail("response body too large");
        if (outcome.code != CURLE_OK) {
            std::string why = hop.refused_address && outcome.code == CURLE_COULDNT_CONNECT
                                  ? "host resolves only to private addresses"
                                  : curl_easy_strerror(outcome.code);
            if (hop.head_done) co_return fail("failed to read response body: " + why);
            co_return fail("HTTP request failed: " + why);
        }

        auto location = header_value(hop.headers, "location");
        // A redirect without a location, or with following switched off, is returned as the
        // response.
        if (request.follow_redirects && is_redirect(hop.status) && location) {
            // The chain already holds the current URL, so with a limit of 5 four redirects are
            // followed and the fifth fails.
            if (chain.size() >= kPublicChainLimit)
                co_return fail("HTTP request failed: error following redirect: too many redirects");
            auto target = resolve_url_reference(url, *location);
            if (!target) co_return fail("HTTP request failed: error following redirect: invalid location");
            auto next = validate_url(*target);
            if (!next)
                co_return fail("HTTP request failed: error following redirect: " + next.error().message());
            if (url_origin(url) != url_origin(*next)) {
                // Credentials meant for one origin are not handed to another.
                std::erase_if(headers, [](const auto& hd) {
                    return codec::ascii_iequals(hd.first, "authorization") ||
                           codec::ascii_iequals(hd.first, "cookie");
                });
            }
            // A 303 turns anything but HEAD into GET; 301 and 302 do so only for POST; 307 and 308
            // keep method and body. A PUT answered with 302 is therefore sent again as PUT with
            // its body.
            if (hop.status == 303 ? method != "HEAD"
                                  : (method == "POST" && hop.status != 307 && hop.status != 308)) {
                method = "GET";
                body.reset();
            }
            chain.push_back(std::move(*next));
            continue;
        }

        PublicResponse response;
        response.status = static_cast<std::uint16_t>(hop.status);
        for (auto& [name, value] : hop.headers) {
            if (!visible_ascii(value)) continue;
            // A repeated field keeps the place of its first arrival and takes the later value:
            // a=1, b=2, a=3 becomes a=3, b=2.
            auto slot = std::find_if(response.headers.begin(), response.headers.end(),
                                     [&](const auto& entry) { return entry.first == name; });
            if (slot == response.headers.end()) {
                response.headers.emplace_back(std::move(name), std::move(value));
            } else if (name == "set-cookie") {
                slot->second += '\n';
                slot->second += value;
            } else {
                slot->second = std::move(value);
            }
        }
        response.body = std::move(hop.body);
        // The URL of the last hop, which differs from the requested one after a redirect.
        response.url = url;
        co_return response;
    }
}

}  // namespace norvane::net
