/*
 * Reads the per-user proxy settings through the installed Windows layer and turns them into
 * records, and renders records as debug text or JSON. Both reads open the key anew through
 * open_key and fetch single values with read_number and read_text. The server value passes through
 * proxy_server_part, which picks one entry, and then parse_proxy_server, which splits host from
 * port. same_stored_proxy compares a written record with one read back, asking the same layer how
 * it keeps exception lists.
 */
#include "libs/sysproxy/settings.hpp"

#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/codec/ascii.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/sysproxy/error.hpp"
#include "libs/sysproxy/windows_calls.hpp"
#include "libs/values/failure_text.hpp"

namespace norvane::sysproxy {

namespace {

// The desktop's settings are any program's to write: shown escaped.
std::string debug_quote(std::string_view text) {
    return codec::quote_outside_text(text);
}

// Assembles the number from its bytes by the value's declared type, so the machine's own byte
// order does not matter: 01 00 00 00 is 1 as kRegDword and 0x01000000 as kRegDwordBigEndian.
// Another type or a size other than four bytes counts as no number.
std::optional<std::uint32_t> read_number(SettingsKey& key, std::string_view name) {
    auto value = key.query(name);
    if (!value || value->data.size() != 4) return std::nullopt;
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
    // higher bytes where char is signed.
    auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(value->data[i])); };
    if (value->type == kRegDword) return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (value->type == kRegDwordBigEndian) return byte(3) | byte(2) << 8 | byte(1) << 16 | byte(0) << 24;
    return std::nullopt;
}

std::optional<std::string> read_text(SettingsKey& key, std::string_view name) {
    auto value = key.query(name);
    if (!value) return std::nullopt;
    if (value->type != kRegSz && value->type != kRegExpandSz && value->type != kRegMultiSz)
        return std::nullopt;
    // Trailing NULs go first and the remaining separators become newlines after that; in the other
    // order a multi-text "a\0b\0\0" would end in stray newlines instead of giving "a\nb".
    std::string text = codec::utf8_lossy(value->data);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (value->type == kRegMultiSz)
        for (char& c : text)
            if (c == '\0') c = '\n';
    return text;
}

// Fails as unsupported when no layer is installed or the layer gives a reason, before the key is
// touched. An open failure that carries an operating-system code becomes an Io error; one without
// a code is passed on as it is.
Result<std::unique_ptr<SettingsKey>> open_key() {
    auto calls = windows_calls();
    if (!calls) return fail(not_support_error());
    if (auto reason = calls->unsupported_reason()) return fail(not_support_error(std::move(*reason)));
    auto key = calls->open_internet_settings_key();
    if (!key) {
        std::error_code ec = key.error().code();
        return fail(ec ? io_error(ec) : key.error());
    }
    return key;
}

// A decimal port with one optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // from_chars takes no '+', so one is removed by hand; "++81" and "-1" still fail.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The value is parsed wider than 16 bits so that 65536 is seen as out of range rather than
    // wrapping to 0. The pointer test refuses trailing characters, as in "81x".
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The host and port of "http://" + text under the URL rules this needs: the
// authority ends at the first '/', '?' or '#', user info is dropped, a
// bracketed host is kept with its brackets, domains are lower-cased, and an
// empty host, a bad character or a bad port is a failure.
std::optional<HostPort> parse_http_url_authority(std::string_view text) {
    // A backslash ends the authority as well. With none of these characters present, the whole
    // text is the authority.
    std::size_t end = text.find_first_of("/?#\\");
    std::string_view authority = text.substr(0, end);
    // The last '@' counts, so "a@b@proxy" leaves "proxy".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    // The bracketed form is handled apart because its colons would otherwise be taken for the
    // start of the port.
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
            has_port = true;
        }
        for (char c : host.substr(1, host.size() - 2))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    } else {
        std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
        for (char c : host)
            if (static_cast<unsigned char>(c) <= ' ' ||
                std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
                return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    std::uint16_t port = 80;
    // An empty port, as in "proxy:", keeps the default 80 instead of failing.
    if (has_port && !port_text.empty()) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value > 65535)
            return std::nullopt;
        port = static_cast<std::uint16_t>(value);
    }
    return HostPort{codec::ascii_lower(host), port};
}

}  // namespace

std::string debug_text(const Sysproxy& proxy) {
    return fmt::format("Sysproxy {{ host: {}, bypass: {}, port: {}, enable: {} }}", debug_quote(proxy.host),
                       debug_quote(proxy.bypass), proxy.port, proxy.enable);
}

std::string debug_text(const Autoproxy& proxy) {
    return fmt::format("Autoproxy {{ url: {}, enable: {} }}", debug_quote(proxy.url), proxy.enable);
}

std::string sysproxy_json(const Sysproxy& proxy) {
    // ordered_json keeps the fields in insertion order; the plain json type would sort them by
    // name.
    nlohmann::ordered_json out;
    out["enable"] = proxy.enable;
    out["server"] = fmt::format("{}:{}", proxy.host, proxy.port);
    out["bypass"] = proxy.bypass;
    return out.dump();
}

std::string autoproxy_json(const Autoproxy& proxy) {
    nlohmann::ordered_json out;
    out["enable"] = proxy.enable;
    out["url"] = proxy.url;
    return out.dump();
}

// Tries the strictest reading first: a valid port after the last colon, then the URL rules, then
// the whole text as host with port 80. "proxy:65536" fails both readings and comes back whole with
// 80, while "proxy/x" gets through the URL rules as "proxy" with 80. The first reading keeps the
// host's letter case; the URL rules lower it.
HostPort parse_proxy_server(std::string_view text) {
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        if (auto port = parse_port(text.substr(colon + 1))) {
            std::string_view host = text.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            return {std::string(host), *port};
        }
    }
    if (auto parsed = parse_http_url_authority(text)) return *parsed;
    return {std::string(text), 80};
}

std::string proxy_server_part(std::string_view value) {
    if (value.find('=') == std::string_view::npos) return std::string(value);
    std::optional<std::string_view> chosen;
    std::size_t start = 0;
    while (true) {
        std::size_t semi = value.find(';', start);
        std::string_view piece = codec::trim_unicode_space(
            value.substr(start, semi == std::string_view::npos ? value.npos : semi - start));
        if (piece.size() >= 5 && codec::ascii_lower(piece.substr(0, 5)) == "http=") {
            chosen = piece;
            break;
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    if (!chosen) chosen = value.substr(0, value.find(';'));
    std::size_t eq = chosen->find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view rest = chosen->substr(eq + 1);
    // A second '=' ends the server text, so "http=a=b" gives "a".
    return std::string(rest.substr(0, rest.find('=')));
}

Result<Sysproxy> read_system_proxy() {
    auto key = open_key();
    if (!key) return fail(key.error());
    Sysproxy out;
    // A missing or unreadable value is an empty optional, which never equals 1, so the proxy then
    // reads as disabled, as it does for numbers other than 1.
    out.enable = read_number(**key, "ProxyEnable") == 1u;
    // A missing or empty server leaves the default host "" and port 0; parsing the empty text
    // would give port 80 instead.
    if (auto server = read_text(**key, "ProxyServer"); server && !server->empty()) {
        HostPort hp = parse_proxy_server(proxy_server_part(*server));
        out.host = std::move(hp.host);
        out.port = hp.port;
    }
    out.bypass = read_text(**key, "ProxyOverride").value_or("");
    return out;
}

Result<Autoproxy> read_auto_proxy() {
    auto key = open_key();
    if (!key) return fail(key.error());
    // The presence of the value is what enables it, so even an empty address reads as enabled.
    if (auto url = read_text(**key, "AutoConfigURL")) return Autoproxy{std::move(*url), true};
    return Autoproxy{};
}

// Equal records need no layer. Otherwise just the exception lists may differ, and both sides are
// put into the layer's form before they are compared; with no layer installed, differing lists
// count as different.
bool same_stored_proxy(const Sysproxy& expected, const Sysproxy& actual) {
    if (expected == actual) return true;
    if (expected.host != actual.host || expected.port != actual.port || expected.enable != actual.enable)
        return false;
    auto calls = windows_calls();
    return calls && calls->stored_bypass(expected.bypass) == calls->stored_bypass(actual.bypass);
}

}  // namespace norvane::sysproxy
