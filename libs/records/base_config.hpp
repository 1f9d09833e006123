#pragma once
// The core's running base configuration as its controller reports it for
// GET /configs (kebab-case keys), and the form the web view receives
// (camelCase keys). It holds proxy credentials ("authentication") and the
// TUIC section's keys: never log the record or the reply it came from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/controller/model/json_reader.hpp"
#include "libs/controller/model/other_fields.hpp"
#include "libs/records/tuic_server.hpp"
#include "libs/records/tun_config.hpp"

namespace norvane::config {

enum class TunnelMode : std::uint8_t { Rule, Global, Direct };
enum class LogLevel : std::uint8_t { Debug, Info, Warning, Error, Silent };
enum class FindProcessMode : std::uint8_t { Strict, Always, Off };

// The texts the web view gets: "rule"; "INFO"; "Off".
std::string_view tunnel_mode_text(TunnelMode mode);
std::string_view log_level_text(LogLevel level);
std::string_view find_process_mode_text(FindProcessMode mode);

// "DEBUG" or "debug", ... "SILENT" or "silent"; nothing for any other text.
// The log stream takes its level argument with the same texts.
std::optional<LogLevel> parse_log_level(std::string_view text);
// "debug", "info", "warning", "error", "silent": the level as the core takes it.
std::string_view log_level_core_text(LogLevel level);

struct GeoXUrl {
    std::string geo_ip;
    std::string mmdb;
    std::string asn;
    std::string geo_site;
    friend bool operator==(const GeoXUrl&, const GeoXUrl&) = default;
};

struct BaseConfig {
    std::uint16_t port = 0;
    std::uint16_t socks_port = 0;
    std::uint16_t redir_port = 0;
    std::uint16_t tproxy_port = 0;
    std::uint16_t mixed_port = 0;
    TunConfig tun;
    TuicServer tuic_server;
    std::string ss_config;
    std::string vmess_config;
    std::optional<std::vector<std::string>> authentication;
    std::optional<std::vector<std::string>> skip_auth_prefixes;
    std::optional<std::vector<std::string>> lan_allowed_ips;
    std::optional<std::vector<std::string>> lan_disallowed_ips;
    bool allow_lan = false;
    std::string bind_address;
    bool inbound_tfo = false;
    bool inbound_mptcp = false;
    TunnelMode mode = TunnelMode::Rule;
    bool unified_delay = false;
    LogLevel log_level = LogLevel::Info;
    bool ipv6 = false;
    std::string interface_name;
    std::int64_t routing_mark = 0;
    GeoXUrl geox_url;
    bool geo_auto_update = false;
    std::int64_t geo_update_interval = 0;
    bool geodata_mode = false;
    std::string geodata_loader;
    std::string geosite_matcher;
    bool tcp_concurrent = false;
    FindProcessMode find_process_mode = FindProcessMode::Off;
    bool sniffing = false;
    std::string global_ua;
    bool etag_support = false;
    std::int64_t keep_alive_interval = 0;
    std::int64_t keep_alive_idle = 0;
    bool disable_keep_alive = false;
    controller::OtherFields other_keys;

    friend bool operator==(const BaseConfig&, const BaseConfig&) = default;
};

// Reads the members of the configuration object whose "{" the caller has
// consumed, through its "}".
Result<BaseConfig> deserialize_base_config_json(controller::JsonReader& reader);

// Reads a whole GET /configs body: one JSON object ("struct BaseConfig"
// otherwise) with only white space around it. The failure is the JSON
// reader's; the controller client words its own failure around it.
Result<BaseConfig> deserialize_base_config_body(std::string_view body);

// The web view's form: the 37 camelCase members in order, then the other keys
// (none repeating a written key).
void serialize_base_config_json(std::string& out, const BaseConfig& config);

}  // namespace norvane::config
