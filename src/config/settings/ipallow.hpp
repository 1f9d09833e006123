#pragma once
// The settings document: every user choice of the application in one record
// of 69 fields, stored as "pallow.yaml" and exchanged with the web view as
// JSON. Every field but `profile_dns_settings` is optional: unset means that
// the code using the field applies its own default, and nothing writes such
// defaults back into the document.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvane::config {

// Theme overrides of the web front-end: texts chosen by the front-end, kept as
// given.
struct IPallowTheme {
    std::optional<std::string> primary_color;
    std::optional<std::string> secondary_color;
    std::optional<std::string> primary_text;
    std::optional<std::string> secondary_text;
    std::optional<std::string> info_color;
    std::optional<std::string> error_color;
    std::optional<std::string> warning_color;
    std::optional<std::string> success_color;
    std::optional<std::string> font_family;
    std::optional<std::string> css_injection;
    friend bool operator==(const IPallowTheme&, const IPallowTheme&) = default;
};

// One entry of the front-end's test page.
struct IPallowTestItem {
    std::optional<std::string> uid;
    std::optional<std::string> name;
    std::optional<std::string> icon;
    std::optional<std::string> url;
    friend bool operator==(const IPallowTestItem&, const IPallowTestItem&) = default;
};

// The DNS-override choice of one profile.
struct ProfileDnsSettings {
    bool enabled = false;
    std::optional<std::string> confirmation;
    friend bool operator==(const ProfileDnsSettings&, const ProfileDnsSettings&) = default;
};

// Profile uid to its DNS choice, in ascending byte order of the uids.
using ProfileDnsSettingsMap = std::map<std::string, ProfileDnsSettings>;

// A listener port with its on/off switch, as the proxy-ports command sends it.
struct ToggleableProxyPort {
    bool enabled = false;
    std::uint16_t port = 0;
    friend bool operator==(const ToggleableProxyPort&, const ToggleableProxyPort&) = default;
};

// An optional general JSON value, held out of line so that this header does
// not need the JSON library. Copies are deep; 1 and 1.0 compare different.
class OptionalJson {
public:
    OptionalJson() noexcept;
    explicit OptionalJson(const nlohmann::json& value);
    explicit OptionalJson(nlohmann::json&& value);
    OptionalJson(const OptionalJson& other);
    OptionalJson(OptionalJson&& other) noexcept;
    OptionalJson& operator=(const OptionalJson& other);
    OptionalJson& operator=(OptionalJson&& other) noexcept;
    ~OptionalJson();

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    // The value; only when has_value().
    const nlohmann::json& operator*() const { return *value_; }
    const nlohmann::json* operator->() const { return value_.get(); }
    void reset() noexcept;

    friend bool operator==(const OptionalJson& a, const OptionalJson& b);

private:
    std::unique_ptr<nlohmann::json> value_;
};

struct IPallow {
    std::optional<std::string> app_log_level;
    std::optional<std::uint64_t> app_log_max_size;
    std::optional<std::uint64_t> app_log_max_count;
    std::optional<std::string> language;
    std::optional<std::string> theme_mode;
    std::optional<std::string> tray_event;
    std::optional<std::string> env_type;
    // Read through start_page_route where it becomes part of an address.
    std::optional<std::string> start_page;
    std::optional<std::string> startup_script;
    std::optional<bool> traffic_graph;
    std::optional<bool> enable_memory_usage;
    std::optional<bool> enable_group_icon;
    std::optional<bool> pause_render_traffic_stats_on_blur;
    std::optional<bool> common_tray_icon;
    std::optional<std::string> menu_icon;
    std::optional<std::vector<std::string>> menu_order;
    std::optional<std::string> proxy_group_tools_position;
    std::optional<std::string> notice_position;
    std::optional<bool> collapse_navbar;
    std::optional<bool> sysproxy_tray_icon;
    std::optional<bool> tun_tray_icon;
    std::optional<bool> enable_tun_mode;
    std::optional<bool> enable_auto_launch;
    std::optional<bool> enable_silent_start;
    std::optional<bool> enable_system_proxy;
    std::optional<bool> enable_proxy_guard;
    std::optional<bool> enable_bypass_check;
    std::optional<bool> enable_dns_settings;
    ProfileDnsSettingsMap profile_dns_settings;
    std::optional<bool> use_default_bypass;
    std::optional<std::string> system_proxy_bypass;
    std::optional<std::uint64_t> proxy_guard_duration;
    std::optional<bool> proxy_auto_config;
    std::optional<std::string> pac_file_content;
    std::optional<std::string> proxy_host;
    std::optional<IPallowTheme> theme_setting;
    std::optional<std::vector<std::string>> web_ui_list;
    // Kept as stored; whoever turns it into an executable checks it names one
    // of the two core variants.
    std::optional<std::string> clash_core;
    std::optional<std::vector<std::string>> hotkeys;
    std::optional<bool> enable_global_hotkey;
    OptionalJson home_cards;
    std::optional<bool> auto_close_connection;
    std::optional<bool> auto_check_update;
    std::optional<std::string> default_latency_test;
    std::optional<std::int16_t> default_latency_timeout;
    std::optional<bool> enable_auto_delay_detection;
    std::optional<std::uint64_t> auto_delay_detection_interval_minutes;
    std::optional<bool> enable_builtin_enhanced;
    std::optional<std::uint8_t> proxy_layout_column;
    std::optional<std::vector<IPallowTestItem>> test_list;
    std::optional<std::int32_t> auto_log_clean;
    std::optional<bool> enable_auto_backup_schedule;
    std::optional<std::uint64_t> auto_backup_interval_hours;
    std::optional<bool> auto_backup_on_change;
    std::optional<std::uint16_t> pallow_mixed_port;
    std::optional<std::uint16_t> pallow_socks_port;
    std::optional<bool> pallow_socks_enabled;
    std::optional<std::uint16_t> pallow_port;
    std::optional<bool> pallow_http_enabled;
    // Plain text in memory; encrypted only in the settings file.
    std::optional<std::string> webdav_url;
    std::optional<std::string> webdav_username;
    std::optional<std::string> webdav_password;
    std::optional<std::string> tray_proxy_groups_display_mode;
    std::optional<bool> tray_inline_outbound_modes;
    std::optional<bool> enable_auto_light_weight_mode;
    std::optional<std::uint64_t> auto_light_weight_minutes;
    std::optional<bool> enable_hover_jump_navigator;
    std::optional<std::uint64_t> hover_jump_navigator_delay;
    std::optional<bool> enable_external_controller;

    friend bool operator==(const IPallow&, const IPallow&) = default;
};

// Number of fields, `profile_dns_settings` included.
inline constexpr std::size_t kPallowFieldCount = 69;

// The route of the web front-end that the main window opens at: the stored
// `start_page` when it is a route of the front-end itself ("/" and a path),
// else "/". The value comes from a file the user can edit; another origin
// ("//host", a scheme) or a path the browser rewrites ("\\") never reaches the
// window's address.
std::string start_page_route(const IPallow& settings);

// Copies every field the patch sets over the document, whole (lists, records
// and JSON values are replaced, not merged); unset fields of the patch leave
// the document's value. `profile_dns_settings` is never taken from a patch:
// only the DNS-override command changes it.
void merge_pallow_patch(IPallow& target, const IPallow& patch);

}  // namespace norvane::config
