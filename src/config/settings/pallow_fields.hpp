/*
 * Ties settings keys to the struct members that store their values, using pointers to members, so
 * that code can handle a whole document in a loop instead of naming its fields. A walker takes a
 * row, lets the kind decide how to treat the value, and reaches that value by applying the member
 * pointer to a document. Themes and test items have smaller tables of the same idea, with no kind
 * because their members are all optional texts. The tables are constants that hold no document, so
 * the same rows serve any document.
 */
#pragma once
// The field table of the settings document: key, value kind, write policy and
// member, in declaration order. The readers, writers and the patch merge all
// walk this one table, so the order and the keys are written down once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/config/settings/ipallow.hpp"

namespace norvane::config::detail {

// Needed beside the member's type because types alone do not tell the kinds apart: Text and Secret
// are both optional strings, U64 and Usize both optional 64-bit numbers. The compiler does not
// check that a row's kind fits its member; a U16 kind beside a 64-bit member still compiles, so
// the two must be changed together.
enum class FieldKind : std::uint8_t {
    Text,
    Secret,  // WebDAV values: encrypted in the file
    // Three states: unset, false and true. A stored false counts as set.
    Bool,
    U64,
    // Used by `app_log_max_count` alone. The member has 64 bits whatever the machine's own size
    // is.
    Usize,
    // Holds 0 to 65535, the range of port numbers.
    U16,
    // Signed and at most 32767, so a `default_latency_timeout` of 40000 does not fit.
    I16,
    I32,
    // Holds 0 to 255.
    U8,
    // An empty list is a set value, different from an unset field; a patch with [] clears the
    // stored list.
    TextList,
    // A record in which no member is set is still a set value.
    Theme,
    TestList,
    // The member is an OptionalJson, not a std::optional, so code written for the other optional
    // members may need its own branch here.
    Json,
    // The one kind whose member is a bare map. It has no separate unset state, so an empty map
    // stands for unset.
    DnsMap,
};

using FieldMember =
    std::variant<std::optional<std::string> IPallow::*, std::optional<bool> IPallow::*,
                 std::optional<std::uint64_t> IPallow::*, std::optional<std::uint16_t> IPallow::*,
                 std::optional<std::int16_t> IPallow::*, std::optional<std::int32_t> IPallow::*,
                 std::optional<std::uint8_t> IPallow::*, std::optional<std::vector<std::string>> IPallow::*,
                 std::optional<IPallowTheme> IPallow::*,
                 std::optional<std::vector<IPallowTestItem>> IPallow::*, OptionalJson IPallow::*,
                 ProfileDnsSettingsMap IPallow::*>;

// One row of the table. It says where a value lives but never holds one.
struct FieldInfo {
    // Views a string literal, so it stays valid for the whole run and may be kept without a copy.
    std::string_view key;
    FieldKind kind;
    // Left out of the written forms while unset (the DNS map: while empty);
    // every other field is written, unset ones as null.
    bool omit_when_unset;
    // Holds one pointer to a member. std::visit yields it as `p`, and `doc.*p` is then the value
    // in `doc`. Members of equal type can be mixed up unnoticed: the key "webdav_url" beside
    // &IPallow::webdav_username would compile, so check both names when adding a row.
    FieldMember member;
};

// clang-format off
inline constexpr std::array<FieldInfo, kPallowFieldCount> kPallowFields{{
    {"app_log_level", FieldKind::Text, false, &IPallow::app_log_level},
    {"app_log_max_size", FieldKind::U64, false, &IPallow::app_log_max_size},
    {"app_log_max_count", FieldKind::Usize, false, &IPallow::app_log_max_count},
    {"language", FieldKind::Text, false, &IPallow::language},
    {"theme_mode", FieldKind::Text, false, &IPallow::theme_mode},
    {"tray_event", FieldKind::Text, false, &IPallow::tray_event},
    {"env_type", FieldKind::Text, false, &IPallow::env_type},
    {"start_page", FieldKind::Text, false, &IPallow::start_page},
    {"startup_script", FieldKind::Text, false, &IPallow::startup_script},
    {"traffic_graph", FieldKind::Bool, false, &IPallow::traffic_graph},
    {"enable_memory_usage", FieldKind::Bool, false, &IPallow::enable_memory_usage},
    {"enable_group_icon", FieldKind::Bool, true, &IPallow::enable_group_icon},
    {"pause_render_traffic_stats_on_blur", FieldKind::Bool, false, &IPallow::pause_render_traffic_stats_on_blur},
    {"common_tray_icon", FieldKind::Bool, true, &IPallow::common_tray_icon},
    {"menu_icon", FieldKind::Text, true, &IPallow::menu_icon},
    {"menu_order", FieldKind::TextList, true, &IPallow::menu_order},
    {"proxy_group_tools_position", FieldKind::Text, true, &IPallow::proxy_group_tools_position},
    {"notice_position", FieldKind::Text, true, &IPallow::notice_position},
    {"collapse_navbar", FieldKind::Bool, false, &IPallow::collapse_navbar},
    {"sysproxy_tray_icon", FieldKind::Bool, false, &IPallow::sysproxy_tray_icon},
    {"tun_tray_icon", FieldKind::Bool, false, &IPallow::tun_tray_icon},
    {"enable_tun_mode", FieldKind::Bool, false, &IPallow::enable_tun_mode},
    {"enable_auto_launch", FieldKind::Bool, false, &IPallow::enable_auto_launch},
    {"enable_silent_start", FieldKind::Bool, false, &IPallow::enable_silent_start},
    {"enable_system_proxy", FieldKind::Bool, false, &IPallow::enable_system_proxy},
    {"enable_proxy_guard", FieldKind::Bool, false, &IPallow::enable_proxy_guard},
    {"enable_bypass_check", FieldKind::Bool, false, &IPallow::enable_bypass_check},
    {"enable_dns_settings", FieldKind::Bool, false, &IPallow::enable_dns_settings},
    {"profile_dns_settings", FieldKind::DnsMap, true, &IPallow::profile_dns_settings},
    {"use_default_bypass", FieldKind::Bool, false, &IPallow::use_default_bypass},
    {"system_proxy_bypass", FieldKind::Text, false, &IPallow::system_proxy_bypass},
    {"proxy_guard_duration", FieldKind::U64, false, &IPallow::proxy_guard_duration},
    {"proxy_auto_config", FieldKind::Bool, false, &IPallow::proxy_auto_config},
    {"pac_file_content", FieldKind::Text, false, &IPallow::pac_file_content},
    {"proxy_host", FieldKind::Text, false, &IPallow::proxy_host},
    {"theme_setting", FieldKind::Theme, false, &IPallow::theme_setting},
    {"web_ui_list", FieldKind::TextList, false, &IPallow::web_ui_list},
    {"clash_core", FieldKind::Text, true, &IPallow::clash_core},
    {"hotkeys", FieldKind::TextList, true, &IPallow::hotkeys},
    {"enable_global_hotkey", FieldKind::Bool, false, &IPallow::enable_global_hotkey},
    {"home_cards", FieldKind::Json, false, &IPallow::home_cards},
    {"auto_close_connection", FieldKind::Bool, false, &IPallow::auto_close_connection},
    {"auto_check_update", FieldKind::Bool, false, &IPallow::auto_check_update},
    {"default_latency_test", FieldKind::Text, false, &IPallow::default_latency_test},
    {"default_latency_timeout", FieldKind::I16, false, &IPallow::default_latency_timeout},
    {"enable_auto_delay_detection", FieldKind::Bool, false, &IPallow::enable_auto_delay_detection},
    {"auto_delay_detection_interval_minutes", FieldKind::U64, false, &IPallow::auto_delay_detection_interval_minutes},
    {"enable_builtin_enhanced", FieldKind::Bool, false, &IPallow::enable_builtin_enhanced},
    {"proxy_layout_column", FieldKind::U8, false, &IPallow::proxy_layout_column},
    {"test_list", FieldKind::TestList, false, &IPallow::test_list},
    {"auto_log_clean", FieldKind::I32, false, &IPallow::auto_log_clean},
    {"enable_auto_backup_schedule", FieldKind::Bool, false, &IPallow::enable_auto_backup_schedule},
    {"auto_backup_interval_hours", FieldKind::U64, false, &IPallow::auto_backup_interval_hours},
    {"auto_backup_on_change", FieldKind::Bool, false, &IPallow::auto_backup_on_change},
    {"pallow_mixed_port", FieldKind::U16, false, &IPallow::pallow_mixed_port},
    {"pallow_socks_port", FieldKind::U16, false, &IPallow::pallow_socks_port},
    {"pallow_socks_enabled", FieldKind::Bool, false, &IPallow::pallow_socks_enabled},
    {"pallow_port", FieldKind::U16, false, &IPallow::pallow_port},
    {"pallow_http_enabled", FieldKind::Bool, false, &IPallow::pallow_http_enabled},
    {"webdav_url", FieldKind::Secret, true, &IPallow::webdav_url},
    {"webdav_username", FieldKind::Secret, true, &IPallow::webdav_username},
    {"webdav_password", FieldKind::Secret, true, &IPallow::webdav_password},
    {"tray_proxy_groups_display_mode", FieldKind::Text, true, &IPallow::tray_proxy_groups_display_mode},
    {"tray_inline_outbound_modes", FieldKind::Bool, false, &IPallow::tray_inline_outbound_modes},
    {"enable_auto_light_weight_mode", FieldKind::Bool, false, &IPallow::enable_auto_light_weight_mode},
    {"auto_light_weight_minutes", FieldKind::U64, false, &IPallow::auto_light_weight_minutes},
    {"enable_hover_jump_navigator", FieldKind::Bool, false, &IPallow::enable_hover_jump_navigator},
    {"hover_jump_navigator_delay", FieldKind::U64, false, &IPallow::hover_jump_navigator_delay},
    {"enable_external_controller", FieldKind::Bool, false, &IPallow::enable_external_controller},
}};
// clang-format on

// The field's place in declaration order, or kPallowFieldCount for any other
// key. Exact, case-sensitive byte comparison.
std::size_t match_pallow_settings_field(std::string_view key);

// Whether the field holds a value (the DNS map: whether it has entries).
bool field_is_set(const IPallow& doc, const FieldInfo& field);

// The expected-text that failure messages name for the machine-size field.
inline constexpr std::string_view kUsizeName = "usize";

// Theme and test-item keys in declaration order.
using ThemeMember = std::optional<std::string> IPallowTheme::*;
// The count is written by hand. A new theme member without a row still compiles, and code that
// walks this table will not see it; add the row and raise the count together. More rows than the
// count do not compile, while fewer leave rows with an empty key and a null member pointer.
inline constexpr std::array<std::pair<std::string_view, ThemeMember>, 10> kThemeFields{{
    {"primary_color", &IPallowTheme::primary_color},
    {"secondary_color", &IPallowTheme::secondary_color},
    {"primary_text", &IPallowTheme::primary_text},
    {"secondary_text", &IPallowTheme::secondary_text},
    {"info_color", &IPallowTheme::info_color},
    {"error_color", &IPallowTheme::error_color},
    {"warning_color", &IPallowTheme::warning_color},
    {"success_color", &IPallowTheme::success_color},
    {"font_family", &IPallowTheme::font_family},
    {"css_injection", &IPallowTheme::css_injection},
}};

using TestItemMember = std::optional<std::string> IPallowTestItem::*;
// Follows the same rule as the theme table: a new IPallowTestItem member needs a row and a count
// of 5.
inline constexpr std::array<std::pair<std::string_view, TestItemMember>, 4> kTestItemFields{{
    {"uid", &IPallowTestItem::uid},
    {"name", &IPallowTestItem::name},
    {"icon", &IPallowTestItem::icon},
    {"url", &IPallowTestItem::url},
}};

}  // namespace norvane::config::detail
