#include "src/enhance/base_only_keys.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "src/enhance/core_keys.hpp"
#include "src/enhance/text.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlSequence;
using values::YamlValue;

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

const std::string* key_text_through_tags(const YamlValue& key) {
    return key.untagged().get_string();
}

// Every entry of `m` whose key is `key` (a tagged key counts as its text),
// in any letter case when `any_case`.
std::vector<std::size_t> entries_named(const YamlMapping& m, std::string_view key, bool any_case = false) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const std::string* text = key_text_through_tags(m.key_at(i));
        if (text != nullptr && (any_case ? ascii_iequals(*text, key) : *text == key)) out.push_back(i);
    }
    return out;
}

bool is_loopback_address(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string s(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// "host:port" with the host replaced by 127.0.0.1; nothing when the address
// has no port part or already names loopback. An empty port stays empty: the
// system picks one, and on every address unless the host is loopback.
std::optional<std::string> loopback_address(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (is_loopback_address(host)) return std::nullopt;
    return std::string(kLoopback) + ":" + std::string(port);
}

// "scheme://user:secret@host:port": the host replaced by 127.0.0.1.
std::optional<std::string> loopback_url(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    std::string_view authority = url.substr(start, end - start);
    auto at = authority.rfind('@');
    std::size_t host_start = at == std::string_view::npos ? start : start + at + 1;
    auto local = loopback_address(url.substr(host_start, end - host_start));
    if (!local) return std::nullopt;
    return std::string(url.substr(0, host_start)) + *local + std::string(url.substr(end));
}

// Rewrites the text `value` holds (through tags) with `rewrite`.
template <class Rewrite>
bool rewrite_text(YamlValue* value, Rewrite rewrite) {
    const std::string* text = value != nullptr ? value->untagged().get_string() : nullptr;
    if (text == nullptr) return false;
    auto rewritten = rewrite(*text);
    if (!rewritten) return false;
    *value = YamlValue(std::move(*rewritten));
    return true;
}

YamlMapping* mapping_at(YamlMapping& m, std::string_view key) {
    YamlValue* v = m.find_mut(key);
    return v != nullptr ? v->untagged().get_mapping() : nullptr;
}

}  // namespace

const std::vector<std::string>& base_only_keys() {
    static const std::vector<std::string> keys = {
        "external-controller-tls",
        "external-controller-unix",
        "external-ui",
        "external-ui-url",
        "external-ui-name",
        "tls",
        "authentication",
        "skip-auth-prefixes",
        "lan-allowed-ips",
        "lan-disallowed-ips",
        "bind-address",
        // The core sets the system clock from it with "write-to-system".
        "ntp",
    };
    return keys;
}

std::vector<std::string> keep_base_only_keys(YamlMapping& m, const YamlMapping& base) {
    std::vector<std::string> differing;
    for (const std::string& key : base_only_keys()) {
        // The built-in enhancements lower-case the keys: "External-UI"
        // reaches the core as "external-ui".
        auto in_profile = entries_named(m, key, true);
        if (in_profile.empty()) continue;
        auto in_base = entries_named(base, key);
        const YamlValue* base_value = in_base.empty() ? nullptr : &base.value_at(in_base.front());
        bool differs = false;
        for (std::size_t i : in_profile) differs |= base_value == nullptr || m.value_at(i) != *base_value;
        if (differs) differing.push_back(key);
        // From the back, as a removal moves the last entry into its gap. A
        // plain key the base holds stays for the base's value to replace; a
        // tagged spelling of it, or one in other letters, never stays.
        for (auto it = in_profile.rbegin(); it != in_profile.rend(); ++it) {
            const YamlValue& k = m.key_at(*it);
            if (base_value == nullptr || !k.is_string() || k.as_string() != key) m.remove_at(*it);
        }
    }
    return differing;
}

bool base_allows_lan(const YamlMapping& base) {
    const YamlValue* v = base.find("allow-lan");
    if (v == nullptr) return false;
    const YamlValue& u = v->untagged();
    return u.is_bool() && u.as_bool();
}

std::size_t bind_listeners_to_loopback(YamlMapping& m, bool lan_allowed) {
    if (lan_allowed) return 0;
    std::size_t changed = 0;
    if (YamlValue* listeners = m.find_mut("listeners"); listeners && listeners->untagged().is_sequence()) {
        for (YamlValue& entry : listeners->untagged().as_sequence()) {
            YamlMapping* listener = entry.untagged().get_mapping();
            if (listener == nullptr) continue;
            // "Listen" or "LISTEN" is the listener's address to the core.
            YamlValue* listen = core_value_mut(*listener, "listen", KeyMatch::AnyCaseDashes);
            const std::string* text = listen != nullptr ? listen->untagged().get_string() : nullptr;
            if (text != nullptr && is_loopback_address(*text)) continue;
            if (listen != nullptr) {
                *listen = YamlValue(std::string(kLoopback));
            } else {
                // An absent "listen" means every address to the core.
                listener->insert(YamlValue("listen"), YamlValue(std::string(kLoopback)));
            }
            ++changed;
        }
    }
    if (YamlValue* tunnels = m.find_mut("tunnels"); tunnels && tunnels->untagged().is_sequence()) {
        for (YamlValue& entry : tunnels->untagged().as_sequence()) {
            YamlValue& plain = entry.untagged();
            if (YamlMapping* tunnel = plain.get_mapping()) {
                YamlValue* address = tunnel->find_mut("address");
                const std::string* text = address != nullptr ? address->untagged().get_string() : nullptr;
                if (text == nullptr) continue;
                if (auto local = loopback_address(*text)) {
                    *address = YamlValue(std::move(*local));
                    ++changed;
                }
            } else if (const std::string* line = plain.get_string()) {
                // "network,address,target[,proxy]"
                auto first = line->find(',');
                if (first == std::string::npos) continue;
                auto second = line->find(',', first + 1);
                if (second == std::string::npos) continue;
                std::string_view address = std::string_view(*line).substr(first + 1, second - first - 1);
                if (auto local = loopback_address(address)) {
                    std::string rewritten = line->substr(0, first + 1) + *local + line->substr(second);
                    plain = YamlValue(std::move(rewritten));
                    ++changed;
                }
            }
        }
    }
    // The DNS server and the TUIC server listen at an address of their own;
    // the Shadowsocks and VMess servers at the host of their address.
    for (std::string_view section : {"dns", "tuic-server"}) {
        if (YamlMapping* server = mapping_at(m, section))
            changed += rewrite_text(server->find_mut("listen"), loopback_address);
    }
    for (std::string_view key : {"ss-config", "vmess-config"})
        changed += rewrite_text(m.find_mut(key), loopback_url);
    return changed;
}

}  // namespace norvane::enhance
