/*
 * Reads the base configuration from JSON and writes it back under the front-end key names. One
 * field table drives both directions: the reader passes a field's index to a callback, and the
 * writer walks the same indexes in order. Plain fields go through the member pointer in their row,
 * while nested objects and enums are picked out by index and have code of their own. Keys gathered
 * in other_keys while reading are written after the table's fields. For a whole document,
 * deserialize_base_config_body opens the object, reads the members and then finishes the reader.
 */
#include "libs/records/base_config.hpp"

#include <fmt/format.h>

#include "libs/records/field_table.hpp"

namespace norvane::config {
namespace {

using detail::Field;
using B = BaseConfig;

// Positions in kFields of the rows handled by hand. Adding, removing or moving a row means
// changing these numbers too, or the switches below would treat the wrong field.
enum Special : std::size_t {
    kTun = 5,
    kTuic = 6,
    kMode = 17,
    kLogLevel = 19,
    kGeoxUrl = 23,
    kFindProcess = 30
};

// Each row gives the key for reading, the front key for writing and the member. A std::monostate
// member marks a row without a direct pointer, and each such row has a matching entry in Special.
const std::array<Field<B>, 37> kFields{{
    {"port", "port", &B::port},
    {"socks-port", "socksPort", &B::socks_port},
    {"redir-port", "redirPort", &B::redir_port},
    {"tproxy-port", "tproxyPort", &B::tproxy_port},
    {"mixed-port", "mixedPort", &B::mixed_port},
    {"tun", "tun", std::monostate{}},
    {"tuic-server", "tuicServer", std::monostate{}},
    {"ss-config", "ssConfig", &B::ss_config},
    {"vmess-config", "vmessConfig", &B::vmess_config},
    {"authentication", "authentication", &B::authentication, true},
    {"skip-auth-prefixes", "skipAuthPrefixes", &B::skip_auth_prefixes},
    {"lan-allowed-ips", "lanAllowedIps", &B::lan_allowed_ips},
    {"lan-disallowed-ips", "lanDisallowedIps", &B::lan_disallowed_ips},
    {"allow-lan", "allowLan", &B::allow_lan},
    {"bind-address", "bindAddress", &B::bind_address},
    {"inbound-tfo", "inboundTfo", &B::inbound_tfo},
    {"inbound-mptcp", "inboundMptcp", &B::inbound_mptcp},
    {"mode", "mode", std::monostate{}},
    {"unified-delay", "unifiedDelay", &B::unified_delay},
    {"log-level", "logLevel", std::monostate{}},
    {"ipv6", "ipv6", &B::ipv6},
    {"interface-name", "interfaceName", &B::interface_name},
    {"routing-mark", "routingMark", &B::routing_mark},
    {"geox-url", "geoxUrl", std::monostate{}},
    {"geo-auto-update", "geoAutoUpdate", &B::geo_auto_update},
    {"geo-update-interval", "geoUpdateInterval", &B::geo_update_interval},
    {"geodata-mode", "geodataMode", &B::geodata_mode},
    {"geodata-loader", "geodataLoader", &B::geodata_loader},
    {"geosite-matcher", "geositeMatcher", &B::geosite_matcher},
    {"tcp-concurrent", "tcpConcurrent", &B::tcp_concurrent},
    {"find-process-mode", "findProcessMode", std::monostate{}},
    {"sniffing", "sniffing", &B::sniffing},
    {"global-ua", "globalUa", &B::global_ua},
    {"etag-support", "etagSupport", &B::etag_support},
    {"keep-alive-interval", "keepAliveInterval", &B::keep_alive_interval},
    {"keep-alive-idle", "keepAliveIdle", &B::keep_alive_idle},
    {"disable-keep-alive", "disableKeepAlive", &B::disable_keep_alive},
}};

// Both key lists are built from kFields and must stay below it, since objects in one source file
// are initialised in order of definition. The index given to the read callback is used on kFields,
// so the two must agree in order.
const std::vector<std::string_view> kReadKeys = detail::read_keys<B>(kFields);
const std::vector<std::string_view> kFrontKeys = detail::front_keys<B>(kFields);

// The text tables are indexed by enum value and matched indexes are cast back to the enum, so
// their order must follow the enumerators. Where a setting has two tables, the same index must
// mean the same value in both.
constexpr std::array<std::string_view, 3> kModeTexts{"rule", "global", "direct"};
constexpr std::array<std::string_view, 5> kLogLevelTexts{"DEBUG", "INFO", "WARNING", "ERROR", "SILENT"};
constexpr std::array<std::string_view, 5> kLogLevelCoreTexts{"debug", "info", "warning", "error", "silent"};
constexpr std::array<std::string_view, 3> kFindProcessTexts{"Strict", "Always", "Off"};
constexpr std::array<std::string_view, 3> kFindProcessLower{"strict", "always", "off"};

// Joins the accepted spellings for an error message, first list before second: the mode texts give
// `rule`, `global`, `direct`.
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& first,
                   std::span<const std::string_view> second = {}) {
    std::string out;
    auto add = [&](std::string_view t) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", t);
    };
    for (auto t : first) add(t);
    for (auto t : second) add(t);
    return out;
}

Failure unknown_variant(const controller::JsonReader& r, std::string_view text, const std::string& accepted) {
    return r.error(fmt::format("unknown variant `{}`, expected one of {}", text, accepted));
}

// Accepts the mode as a plain string or as an object with the mode as its single key and null as
// its value. Matching is exact, so "Rule" is refused.
Status read_mode(controller::JsonReader& r, TunnelMode& out) {
    auto match = [&](std::string_view text) -> Status {
        for (std::size_t i = 0; i < kModeTexts.size(); ++i) {
            if (kModeTexts[i] == text) {
                out = static_cast<TunnelMode>(i);
                return {};
            }
        }
        // An unknown text leaves out as it was; the message names the text and the accepted
        // spellings.
        return std::unexpected(unknown_variant(r, text, one_of(kModeTexts)));
    };
    switch (r.peek()) {
        case controller::JsonNext::String: {
            auto text = r.read_string();
            if (!text) return std::unexpected(text.error());
            return match(*text);
        }
        case controller::JsonNext::Object: {
            // {"global": null}: the variant's name as the only key.
            if (auto s = r.begin_object("enum TunnelMode"); !s) return s;
            // The kind of the next token is checked before next_key so that a wrong one gets its
            // own message: a number, say, is an invalid type, while an empty object or broken
            // input gives "expected value".
            if (r.peek() != controller::JsonNext::String) {
                if (r.peek() == controller::JsonNext::Object || r.peek() == controller::JsonNext::End ||
                    r.peek() == controller::JsonNext::Invalid) {
                    return std::unexpected(r.error("expected value"));
                }
                return std::unexpected(r.invalid_type("variant identifier"));
            }
            auto key = r.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) return std::unexpected(r.error("expected value"));
            // This already sets out, before the null and the closing are checked. A later error
            // still discards the value, because deserialize_base_config_json then returns the
            // error and not the config.
            if (auto s = match(**key); !s) return s;
            auto null = r.take_null();
            if (!null) return std::unexpected(null.error());
            if (!*null) return std::unexpected(r.invalid_type("unit"));
            // Asking for another key must find none: this consumes the end of the object and
            // refuses a second key.
            auto closing = r.next_key();
            if (!closing) return std::unexpected(closing.error());
            if (*closing) return std::unexpected(r.error("expected value"));
            return {};
        }
        default:
            return std::unexpected(r.invalid_type("enum TunnelMode"));
    }
}

Status read_log_level(controller::JsonReader& r, LogLevel& out) {
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    auto level = parse_log_level(*text);
    if (!level) return std::unexpected(unknown_variant(r, *text, one_of(kLogLevelTexts, kLogLevelCoreTexts)));
    out = *level;
    return {};
}

// Takes either the capitalised or the lower-case spelling, "Strict" or "strict", but not "STRICT".
// Both tables share the index that becomes the enum value.
Status read_find_process_mode(controller::JsonReader& r, FindProcessMode& out) {
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    for (std::size_t i = 0; i < kFindProcessTexts.size(); ++i) {
        if (*text == kFindProcessTexts[i] || *text == kFindProcessLower[i]) {
            out = static_cast<FindProcessMode>(i);
            return {};
        }
    }
    return std::unexpected(unknown_variant(r, *text, one_of(kFindProcessTexts, kFindProcessLower)));
}

// Accepts the four addresses either as an object with named keys or as an array in the fixed order
// geo-ip, mmdb, asn, geo-site.
Status read_geox_url(controller::JsonReader& r, GeoXUrl& out) {
    static constexpr std::array<std::string_view, 4> kKeys{"geo-ip", "mmdb", "asn", "geo-site"};
    // Must keep the order of kKeys: read_members reports a key's index, and the same index selects
    // the string here.
    std::string* fields[] = {&out.geo_ip, &out.mmdb, &out.asn, &out.geo_site};
    if (r.peek() == controller::JsonNext::Array) {
        if (auto s = r.begin_array("struct GeoXUrl"); !s) return s;
        for (std::string* f : fields) {
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            // A shorter array is accepted. With two elements, geo_ip and mmdb are set while asn
            // and geo_site keep the values they had.
            if (!*more) return {};
            if (auto s = controller::read_into(r, *f); !s) return s;
        }
        // Reached only after all four elements were read, to end the array.
        return r.end_positional();
    }
    if (auto s = r.begin_object("struct GeoXUrl"); !s) return s;
    return controller::read_members(r, kKeys, nullptr,
                                    [&](std::size_t i) { return controller::read_into(r, *fields[i]); });
}

}  // namespace

std::string_view tunnel_mode_text(TunnelMode mode) {
    return kModeTexts[static_cast<std::size_t>(mode)];
}
std::string_view log_level_text(LogLevel level) {
    return kLogLevelTexts[static_cast<std::size_t>(level)];
}
std::string_view log_level_core_text(LogLevel level) {
    return kLogLevelCoreTexts[static_cast<std::size_t>(level)];
}
std::string_view find_process_mode_text(FindProcessMode mode) {
    return kFindProcessTexts[static_cast<std::size_t>(mode)];
}

// The level comes from the index at which either spelling matches: "WARNING" and "warning" are
// both at 2. Other mixtures of case give an absent value, which read_log_level turns into an
// error.
std::optional<LogLevel> parse_log_level(std::string_view text) {
    for (std::size_t i = 0; i < kLogLevelTexts.size(); ++i) {
        if (text == kLogLevelTexts[i] || text == kLogLevelCoreTexts[i]) return static_cast<LogLevel>(i);
    }
    return std::nullopt;
}

// Expects the object to be opened already, as deserialize_base_config_body does. The config starts
// from its default values, so a field that is not read keeps its default. On an error the partly
// filled config is dropped.
Result<BaseConfig> deserialize_base_config_json(controller::JsonReader& r) {
    BaseConfig c;
    auto status = controller::read_members(r, kReadKeys, &c.other_keys, [&](std::size_t i) -> Status {
        switch (i) {
            case kTun: {
                // The tun object is opened here before its reader is called, while the tuic reader
                // below is handed the value unopened.
                if (auto s = r.begin_object("struct TunConfig"); !s) return s;
                auto tun = deserialize_tun_config_json(r);
                if (!tun) return std::unexpected(tun.error());
                c.tun = std::move(*tun);
                return {};
            }
            case kTuic: {
                auto tuic = deserialize_tuic_server_json(r);
                if (!tuic) return std::unexpected(tuic.error());
                c.tuic_server = std::move(*tuic);
                return {};
            }
            case kMode:
                return read_mode(r, c.mode);
            case kLogLevel:
                return read_log_level(r, c.log_level);
            case kGeoxUrl:
                return read_geox_url(r, c.geox_url);
            case kFindProcess:
                return read_find_process_mode(r, c.find_process_mode);
            default:
                return detail::read_field(r, c, kFields[i]);
        }
    });
    if (!status) return std::unexpected(status.error());
    return c;
}

Result<BaseConfig> deserialize_base_config_body(std::string_view body) {
    controller::JsonReader r(body);
    if (auto s = r.begin_object("struct BaseConfig"); !s) return std::unexpected(s.error());
    auto config = deserialize_base_config_json(r);
    if (!config) return config;
    // Runs only once the members were read without error, so a member's error is reported ahead of
    // one from the end of the text.
    if (auto s = r.finish(); !s) return std::unexpected(s.error());
    return config;
}

// Appends to out in table order, so the order of the rows fixes the order of the keys.
void serialize_base_config_json(std::string& out, const BaseConfig& c) {
    controller::JsonObjectWriter w(out);
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        switch (i) {
            case kTun:
                serialize_tun_config_json(w.key("tun"), c.tun);
                break;
            case kTuic:
                serialize_tuic_server_json(w.key("tuicServer"), c.tuic_server);
                break;
            case kMode:
                w.string("mode", tunnel_mode_text(c.mode));
                break;
            case kLogLevel:
                w.string("logLevel", log_level_text(c.log_level));
                break;
            case kGeoxUrl: {
                // The nested writer appends to the same output and must be closed before the outer
                // writer adds its next key.
                controller::JsonObjectWriter geo(w.key("geoxUrl"));
                geo.string("geoIp", c.geox_url.geo_ip);
                geo.string("mmdb", c.geox_url.mmdb);
                geo.string("asn", c.geox_url.asn);
                geo.string("geoSite", c.geox_url.geo_site);
                geo.close();
                break;
            }
            case kFindProcess:
                w.string("findProcessMode", find_process_mode_text(c.find_process_mode));
                break;
            default:
                // Rows 9 to 12 are authentication, skip-auth-prefixes, lan-allowed-ips and
                // lan-disallowed-ips. The range moves when a row is inserted above them, and
                // std::get throws std::bad_variant_access if a row in it holds another member
                // type.
                if (i >= 9 && i <= 12) {
                    // The four lists are written as null when not present.
                    const auto& list =
                        c.*std::get<std::optional<std::vector<std::string>> B::*>(kFields[i].member);
                    w.optional_string_list_or_null(kFields[i].front_key, list);
                } else {
                    detail::write_field(w, c, kFields[i]);
                }
        }
    }
    // Has to come before close, while the object is still open.
    w.other_fields(c.other_keys, kFrontKeys);
    w.close();
}

}  // namespace norvane::config
