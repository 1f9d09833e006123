/*
 * Lays the base configuration over a profile's mapping with special rules for ports, "tun" and the
 * controller, and reads addresses and ports back out of a configuration. Key spellings are aligned
 * before the merge, because the rules find keys by exact name. The other functions open a loopback
 * bind address when LAN access is on, bring controller addresses to one form, and collect the
 * ports that the base and the given settings use. Number parsing is shared by the host, address
 * and port checks.
 */
#include "src/enhance/listener_ports.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "libs/values/scalar.hpp"
#include "src/enhance/merge.hpp"
#include "src/enhance/text.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlValue;

namespace {

// A decimal number with an optional leading "+", nothing else.
std::optional<std::uint64_t> plus_decimal(std::string_view s, std::uint64_t max) {
    // Takes off one sign at most; from_chars accepts no "+", so "++5" fails.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Rejects trailing text such as "80x", numbers too large for 64 bits, and values above `max`.
    if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

// Accepts the short IPv4 forms in which the last part fills the remaining bytes. "127.1" has two
// parts, so the last may be up to 0xFFFFFF; with three parts it may be up to 65535. A lone "127"
// is refused.
bool is_loopback_shorthand(std::string_view h) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = h.find('.', start);
        std::string_view piece =
            h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty piece fails to parse, so "127." and "127..1" are refused.
        auto v = plus_decimal(piece, 0xFFFFFFFFu);
        if (!v) return false;
        parts.push_back(*v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 2 || parts.size() > 4 || parts[0] != 127) return false;
    switch (parts.size()) {
        case 2:
            return parts[1] <= 0xFFFFFF;
        case 3:
            return parts[1] <= 255 && parts[2] <= 65535;
        default:
            return parts[1] <= 255 && parts[2] <= 255 && parts[3] <= 255;
    }
}

bool is_loopback_host(std::string_view h) {
    if (ascii_iequals(h, "localhost")) return true;
    // inet_pton needs a terminated string, which a view does not promise.
    std::string s(h);
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    // Reached by text that neither full parser accepts, such as "127.1".
    return is_loopback_shorthand(h);
}

// `m` with its keys that are a key of `base` in other letters (a tagged key
// counts as its text) spelt as the base spells it, as lower-casing would
// leave them: the first one's place, the last one's value. The built-in
// enhancements lower-case the keys, so a profile's "Socks-Port" would
// otherwise become "socks-port" after the base's rule for it. The profile's
// own redirect port stays as it is.
YamlMapping in_base_spelling(YamlMapping m, const YamlMapping& base) {
    // Returns null when the key needs no new spelling. Otherwise the pointer refers to a key of
    // `base`, which must stay unchanged while `spellings` is in use.
    auto base_spelling = [&base](const YamlValue& key) -> const std::string* {
        const std::string* text = key_text(key);
        if (text == nullptr) return nullptr;
        for (const auto& entry : base) {
            const std::string* k = key_text(entry.key);
            if (k == nullptr || *k == "redir-port" || !ascii_iequals(*text, *k)) continue;
            // A plain string that already matches exactly is left alone. A tagged key is renamed
            // even when its letters match, which turns it into a plain string.
            if (!key.is_string() || *text != *k) return k;
        }
        return nullptr;
    };
    std::vector<const std::string*> spellings;
    spellings.reserve(m.size());
    for (const auto& entry : m) spellings.push_back(base_spelling(entry.key));
    // With nothing to rename, the mapping goes back untouched instead of being rebuilt.
    if (std::ranges::all_of(spellings, [](const std::string* s) { return s == nullptr; })) return m;
    YamlMapping out;
    out.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        // Inserting a name that is already in `out` replaces the value in place. With "socks-port"
        // in the base, `Socks-Port: 1, mode: x, socks-port: 2` becomes `socks-port: 2, mode: x`.
        out.insert(spellings[i] != nullptr ? YamlValue(*spellings[i]) : m.key_at(i),
                   std::move(m.value_at(i)));
    }
    return out;
}

}  // namespace

YamlMapping apply_listener_ports(YamlMapping m, YamlMapping base, bool socks_enabled, bool http_enabled,
                                 bool controller_enabled) {
    // Must come before the loop: removing "socks-port" below would otherwise miss a profile's
    // "Socks-Port".
    m = in_base_spelling(std::move(m), base);
    for (std::size_t i = 0; i < base.size(); ++i) {
        const YamlValue& key = base.key_at(i);
        YamlValue& value = base.value_at(i);
        const std::string* text = key_text(key);
        // A key without text gets an empty view here and falls through to the plain insert at the
        // end.
        std::string_view k = text != nullptr ? std::string_view(*text) : std::string_view();
        if (text != nullptr && k == "tun") {
            YamlMapping tun;
            if (const YamlValue* present = m.find("tun");
                present != nullptr && present->untagged().is_mapping()) {
                // The profile's settings go in first and the base's are laid over them. A profile
                // with {stack: system, mtu: 9000} and a base with {stack: gvisor} give {stack:
                // gvisor, mtu: 9000}.
                tun = present->untagged().as_mapping();
            }
            if (YamlMapping* from = value.untagged().get_mapping()) {
                for (std::size_t j = 0; j < from->size(); ++j) {
                    tun.insert(from->key_at(j), std::move(from->value_at(j)));
                }
            }
            m.insert(YamlValue("tun"), YamlValue(std::move(tun)));
        } else if (text != nullptr && k == "socks-port" && !socks_enabled) {
            // A disabled listener also loses the port that the profile set. When it is enabled,
            // the key reaches the last branch and the base's value wins.
            m.remove("socks-port");
        } else if (text != nullptr && k == "port" && !http_enabled) {
            m.remove("port");
        } else if (text != nullptr && k == "redir-port") {
            // The profile's own redirect port stays; the base's is not used.
        } else if (text != nullptr && k == "tproxy-port") {
            // Removed whatever the flags say: neither the base's value nor the profile's is used.
            m.remove("tproxy-port");
        } else if (text != nullptr && k == "external-controller") {
            // Writes an empty string when disabled instead of skipping the key, so an address from
            // the profile does not survive.
            m.insert(YamlValue("external-controller"), controller_enabled ? std::move(value) : YamlValue(""));
        } else {
            m.insert(key, std::move(value));
        }
    }
    return m;
}

YamlMapping apply_allow_lan_bind_address(YamlMapping m) {
    const YamlValue* allow = m.find("allow-lan");
    // Anything but true, a missing key included, leaves the bind address alone.
    if (allow == nullptr || allow->untagged().get_bool() != std::optional<bool>(true)) return m;
    YamlValue* bind = m.find_mut("bind-address");
    if (bind == nullptr) return m;
    const std::string* text = bind->untagged().get_string();
    if (text == nullptr) return m;
    std::string_view h = trim_unicode_space(*text);
    // Strips the brackets so that "[::1]" is tested as "::1".
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (is_loopback_host(h)) *bind = YamlValue("*");
    return m;
}

std::optional<std::string> normalize_socket_address(std::string_view text) {
    // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:9090" gives
    // "[::1]" and "9090".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    // plus_decimal would accept a leading "+", so it is refused here. The length limit also
    // refuses padded ports such as "000080".
    if (port_text.empty() || port_text.size() > 5 || port_text.front() == '+') return std::nullopt;
    auto port = plus_decimal(port_text, 65535);
    if (!port) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr v6{};
        if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::nullopt;
        inet_ntop(AF_INET6, &v6, buf, sizeof buf);
        // Printing the parsed form gives equal addresses equal text: "[0:0:0:0:0:0:0:1]:09090"
        // becomes "[::1]:9090".
        return "[" + std::string(buf) + "]:" + std::to_string(*port);
    }
    std::string h(host);
    in_addr v4{};
    // Names are not resolved, so "localhost:9090" gives nothing, and so does an IPv6 host without
    // brackets.
    if (inet_pton(AF_INET, h.c_str(), &v4) != 1) return std::nullopt;
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(*port);
}

std::string external_controller_address(const YamlMapping& config) {
    const YamlValue* v = config.find("external-controller");
    const std::string* text = v != nullptr ? v->untagged().get_string() : nullptr;
    if (text != nullptr) {
        std::string address(trim_unicode_space(*text));
        if (!address.empty() && address.front() == ':') address = "127.0.0.1" + address;
        if (auto normal = normalize_socket_address(address)) return *normal;
    }
    // Used for a missing, non-text, empty or unreadable value, so callers get a complete address
    // in each case. The empty string that apply_listener_ports writes for a disabled controller
    // ends up here.
    return "127.0.0.1:9097";
}

std::set<std::uint16_t> read_listener_ports(const YamlMapping& base, std::optional<std::uint16_t> socks_port,
                                            std::optional<std::uint16_t> http_port) {
    std::set<std::uint16_t> ports;
    for (std::string_view key : {"socks-port", "port", "redir-port", "tproxy-port"}) {
        const YamlValue* v = base.find(key);
        if (v == nullptr) continue;
        // Ports may be text or numbers. A value that does not parse or is above 65535 is skipped
        // without an error.
        if (const std::string* s = v->get_string()) {
            if (auto n = plus_decimal(*s, 65535)) ports.insert(static_cast<std::uint16_t>(*n));
        } else if (v->is_uint() && v->as_uint() <= 65535) {
            ports.insert(static_cast<std::uint16_t>(v->as_uint()));
        }
    }
    // Contributes a port even when the base names no controller, because the default address then
    // supplies 9097.
    std::string controller = external_controller_address(base);
    if (auto normal = normalize_socket_address(controller)) {
        auto port = plus_decimal(normal->substr(normal->rfind(':') + 1), 65535);
        if (port) ports.insert(static_cast<std::uint16_t>(*port));
    }
    // Added beside the base's ports, not in place of them; the set drops duplicates.
    if (socks_port) ports.insert(*socks_port);
    if (http_port) ports.insert(*http_port);
    return ports;
}

}  // namespace norvane::enhance
