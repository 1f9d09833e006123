#pragma once
// Proxies and proxy groups as the core's controller describes them, their
// delay samples and per-test-URL state, the "/proxies" reply and the group
// list of "/group"; read from the controller's JSON and written for the web
// view.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/controller/model/inline_text.hpp"
#include "libs/controller/model/json_reader.hpp"
#include "libs/controller/model/open_enum.hpp"
#include "libs/controller/model/other_fields.hpp"

namespace norvane::controller {

enum class ProxyKind : std::uint8_t {
    Direct,
    Reject,
    RejectDrop,
    Compatible,
    Pass,
    PassRule,
    Dns,
    Shadowsocks,
    ShadowsocksR,
    Snell,
    Socks5,
    Http,
    Vmess,
    Vless,
    Trojan,
    Hysteria,
    Hysteria2,
    WireGuard,
    Tuic,
    Ssh,
    Mieru,
    Masque,
    AnyTLS,
    Relay,
    Sudoku,
    TrustTunnel,
    OpenVPN,
    Tailscale,
    GostRelay,
    Selector,
    Fallback,
    URLTest,
    LoadBalance,
    Other
};
inline constexpr std::array<std::string_view, 33> kProxyTypeNames{
    "Direct",      "Reject",       "RejectDrop", "Compatible", "Pass",        "PassRule", "Dns",
    "Shadowsocks", "ShadowsocksR", "Snell",      "Socks5",     "Http",        "Vmess",    "Vless",
    "Trojan",      "Hysteria",     "Hysteria2",  "WireGuard",  "Tuic",        "Ssh",      "Mieru",
    "Masque",      "AnyTLS",       "Relay",      "Sudoku",     "TrustTunnel", "OpenVPN",  "Tailscale",
    "GostRelay",   "Selector",     "Fallback",   "URLTest",    "LoadBalance"};
using ProxyType = OpenEnum<ProxyKind, kProxyTypeNames>;

// One delay sample; the time is kept as the core sent it.
struct DelayHistory {
    InlineText time;
    std::uint16_t delay = 0;
    friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};

// The state of a proxy for one test URL.
struct Extra {
    bool alive = false;
    std::vector<DelayHistory> history;
    friend bool operator==(const Extra&, const Extra&) = default;
};

// The state per test URL of one proxy. Most proxies have none, and then it
// takes one pointer.
class ExtraMap {
public:
    using Map = std::map<std::string, Extra, std::less<>>;
    using const_iterator = Map::const_iterator;

    ExtraMap() = default;
    ExtraMap(const ExtraMap& other) : map_(other.map_ ? std::make_unique<Map>(*other.map_) : nullptr) {}
    ExtraMap(ExtraMap&&) noexcept = default;
    ExtraMap& operator=(const ExtraMap& other) {
        if (this != &other) map_ = other.map_ ? std::make_unique<Map>(*other.map_) : nullptr;
        return *this;
    }
    ExtraMap& operator=(ExtraMap&&) noexcept = default;

    std::size_t size() const { return map_ ? map_->size() : 0; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return map_ ? map_->cbegin() : empty_map().cbegin(); }
    const_iterator end() const { return map_ ? map_->cend() : empty_map().cend(); }
    const_iterator find(std::string_view url) const { return map_ ? map_->find(url) : end(); }
    bool contains(std::string_view url) const { return find(url) != end(); }
    // Throws std::out_of_range for a URL not in the map.
    const Extra& at(std::string_view url) const;
    void insert_or_assign(std::string url, Extra extra);

    friend bool operator==(const ExtraMap& a, const ExtraMap& b) {
        return a.size() == b.size() && (a.empty() || *a.map_ == *b.map_);
    }

private:
    static const Map& empty_map();
    std::unique_ptr<Map> map_;
};

struct Proxy {
    std::optional<TextList> all;
    OptionalText expected_status;
    OptionalText fixed;
    std::optional<bool> hidden;
    OptionalText icon;
    OptionalText now;
    OptionalText test_url;
    std::optional<InlineText> id;
    bool alive = false;
    std::vector<DelayHistory> history;
    ExtraMap extra;
    InlineText name;
    bool udp = false;
    bool uot = false;
    ProxyType type;
    bool xudp = false;
    bool tfo = false;
    bool mptcp = false;
    bool smux = false;
    SparseText interface_name;
    SparseText dialer_proxy;        // read from "dialer-proxy", written as "dialerProxy"
    std::int32_t routing_mark = 0;  // "routing-mark" / "routingMark"
    SparseText provider_name;       // "provider-name" / "providerName"
    OtherFields other_fields;

    friend bool operator==(const Proxy&, const Proxy&) = default;
};

// Proxies by name in ascending order, held in one block: a list of
// thousands of nodes is then built without a node per entry.
class ProxyTable {
public:
    using value_type = std::pair<InlineText, Proxy>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    ProxyTable() = default;
    // Entries in any order; of a name given more than once the last is kept.
    explicit ProxyTable(std::vector<value_type> entries);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    iterator find(std::string_view name);
    const_iterator find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != end(); }
    // Throws std::out_of_range for a name not in the table.
    Proxy& at(std::string_view name);
    const Proxy& at(std::string_view name) const;
    // Adds the entry, or replaces the one of the same name.
    void insert_or_assign(std::string_view name, Proxy proxy);

    friend bool operator==(const ProxyTable&, const ProxyTable&) = default;

private:
    std::vector<value_type> entries_;
};

// GET "/proxies": every proxy and group by name.
struct Proxies {
    ProxyTable proxies;
    friend bool operator==(const Proxies&, const Proxies&) = default;
};

// GET "/group": the groups in the order of the reply.
struct Groups {
    std::vector<Proxy> proxies;
    friend bool operator==(const Groups&, const Groups&) = default;
};

// One proxy object at the reader's position (object form only).
Result<Proxy> deserialize_proxy_json(JsonReader& reader);
Result<std::vector<DelayHistory>> deserialize_delay_history_json(JsonReader& reader);
Result<ProxyTable> deserialize_proxies_json(JsonReader& reader);
Result<std::vector<Proxy>> deserialize_proxy_list_json(JsonReader& reader);

// Whole reply bodies; a failure is the decoding failure naming the url,
// with the reader's message as its cause.
Result<Proxies> deserialize_proxies_reply(std::string_view body, std::string_view url);
Result<Proxy> deserialize_proxy_reply(std::string_view body, std::string_view url);
Result<Groups> deserialize_groups_reply(std::string_view body, std::string_view url);

// Compact JSON for the web view.
void serialize_proxy_json(std::string& out, const Proxy& proxy);
// Appends the member "history" (after a comma when the object has members).
void serialize_delay_history_field(std::string& out, std::span<const DelayHistory> history);
// Appends the member "proxies" with the array of the given records.
void serialize_proxy_list_field(std::string& out, std::span<const Proxy> proxies);
void serialize_proxies_json(std::string& out, const Proxies& proxies);
void serialize_groups_json(std::string& out, const Groups& groups);

}  // namespace norvane::controller
