#pragma once
// The configuration the stand-in core runs with, read from the YAML document
// (already turned into JSON): listener ports, controller settings, proxies,
// groups, providers and rules, checked the way the core checks them.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "tests/support/stub-core/core_log.hpp"

namespace norvane::stub_core {

using ojson = nlohmann::ordered_json;

struct DelaySample {
    std::string time;
    unsigned delay = 0;
};

struct UrlState {
    bool alive = true;
    std::deque<DelaySample> history;
};

enum class ProxyKind { builtin, node, group };

struct Proxy {
    std::string name;
    std::string type;  // as the controller names it: "Shadowsocks", "Selector", ...
    ProxyKind kind = ProxyKind::node;
    std::string id;  // nodes only
    bool udp = false, uot = false, xudp = false, tfo = false, mptcp = false, smux = false;
    std::string interface_name, dialer_proxy;
    std::int64_t routing_mark = 0;
    std::string provider;  // the proxy provider it came from, "" for config proxies
    // The files (or inline texts) its TLS and SSH settings name; nodes only.
    std::string private_key, certificate, ca;

    // Groups.
    std::vector<std::string> all;
    std::string now;
    std::string fixed;
    std::string test_url;
    std::string expected_status = "*";
    bool hidden = false;
    std::string icon;

    // Delay test state.
    bool alive = true;
    std::deque<DelaySample> history;
    std::map<std::string, UrlState> extra;

    bool is_group() const { return kind == ProxyKind::group; }
    // Selector, URLTest and Fallback take a chosen member.
    bool selectable() const { return type == "Selector" || type == "URLTest" || type == "Fallback"; }
};

struct ProxyProvider {
    std::string name;
    std::string vehicle;  // HTTP, File, Inline, Compatible
    std::string path;     // as configured: the file read, or the download's cache
    std::vector<std::string> proxies;
    std::string test_url;
    std::string expected_status = "*";
    std::string updated_at = "0001-01-01T00:00:00Z";
};

struct RuleProvider {
    std::string name, behavior, format, vehicle;
    std::string path;  // as configured
    std::string updated_at = "0001-01-01T00:00:00Z";
    std::int64_t rule_count = 0;
    std::optional<ojson> payload;  // inline providers only
};

// An inbound of the "listeners" list: read, not opened.
struct Listener {
    std::string name, type, listen;
    std::string certificate, private_key;
};

struct Rule {
    std::string type, payload, proxy;
    int size = -1;
};

struct CorsSettings {
    std::vector<std::string> origins{"*"};
    bool private_network = true;
};

struct CoreConfig {
    ojson general;  // the GET /configs object
    std::vector<Proxy> proxies;
    std::vector<ProxyProvider> proxy_providers;
    std::vector<RuleProvider> rule_providers;
    std::vector<Listener> listeners;
    std::vector<Rule> rules;
    std::string external_controller;
    std::string external_controller_unix;
    std::string secret;
    CorsSettings cors;
    LogLevel log_level = LogLevel::info;
    bool store_selected = true;
    ojson behaviour;  // the "stub-core" mapping, null when absent

    const Proxy* find(std::string_view name) const;
    Proxy* find(std::string_view name);
    int mixed_port() const;
};

// Reads provider files (relative to the home folder) as parsed YAML.
using DocumentLoader = std::function<Result<ojson>(const std::string& path)>;

// How the core's decoders find a mapping's key. The document itself and
// sections such as "tun" or "dns" are plain YAML: a key counts as spelt.
// Proxies, listeners and proxy and rule providers go through the core's
// field decoder: the key spelt exactly first, else a key equal to it but for
// letter case as Unicode case folding has it (the Kelvin sign is a "k", the
// long "ſ" an "s"); for proxies and listeners "_" also reads as "-".
enum class KeyRule { exact, any_case, any_case_dashes };

// The value `rule` finds for `key` in the mapping `m`; nullptr when none.
// Of several spellings beside a missing exact one the first is taken (the
// core's own choice would follow its map order).
const ojson* find_key(const ojson& m, std::string_view key, KeyRule rule);

// The parsed document must be a mapping (null counts as empty).
Result<CoreConfig> read_core_config(const ojson& doc, const std::string& home, const DocumentLoader& load);

// "Shadowsocks" for "ss" and so on; nothing for an unknown type.
std::optional<std::string> proxy_type_name(std::string_view config_type);
// "DomainSuffix" for "DOMAIN-SUFFIX" and so on.
std::optional<std::string> rule_type_name(std::string_view config_type);

// Validates and applies one PATCH /configs key to the general object;
// false when the value is of the wrong shape. Unknown keys are ignored.
bool patch_general(ojson& general, const std::string& key, const ojson& value);

}  // namespace norvane::stub_core
