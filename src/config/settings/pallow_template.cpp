/*
 * Builds the first-run settings by assigning fixed values to an empty document, with the interface
 * language as the only input. The locale-based variant finds a language code and hands it to the
 * other, so the values are written down once.
 */
#include "src/config/settings/pallow_template.hpp"

#include "libs/i18n/i18n.hpp"

namespace norvane::config {

// Sets 48 of the 69 fields. Those not named here stay unset, which leaves the default to the code
// that uses them.
IPallow pallow_settings_template_with_language(std::string language) {
    IPallow d;
    d.app_log_max_size = 128;
    d.app_log_max_count = 8;
    d.language = std::move(language);
    d.theme_mode = "system";
    d.env_type = "powershell";
    d.start_page = "/";
    d.traffic_graph = true;
    d.enable_memory_usage = true;
    d.enable_group_icon = true;
    d.pause_render_traffic_stats_on_blur = true;
    d.common_tray_icon = false;
    d.menu_icon = "monochrome";
    d.notice_position = "top-right";
    d.collapse_navbar = false;
    d.sysproxy_tray_icon = false;
    d.tun_tray_icon = false;
    d.enable_auto_launch = false;
    d.enable_silent_start = false;
    d.enable_system_proxy = false;
    d.enable_proxy_guard = false;
    d.enable_bypass_check = true;
    d.enable_dns_settings = false;
    d.use_default_bypass = true;
    d.proxy_guard_duration = 30;
    d.proxy_auto_config = false;
    // The constant is a string view, and a view becomes a string only by an explicit conversion.
    d.pac_file_content = std::string(kDefaultPacScript);
    d.proxy_host = "127.0.0.1";
    d.clash_core = "pallow-mihomo";
    d.enable_global_hotkey = true;
    d.auto_close_connection = true;
    d.auto_check_update = true;
    d.enable_builtin_enhanced = true;
    d.auto_log_clean = 2;
    d.enable_auto_backup_schedule = false;
    d.auto_backup_interval_hours = 24;
    d.auto_backup_on_change = true;
    d.pallow_mixed_port = 7897;
    d.pallow_socks_port = 7898;
    d.pallow_socks_enabled = false;
    d.pallow_port = 7899;
    d.pallow_http_enabled = false;
    d.tray_proxy_groups_display_mode = "default";
    d.tray_inline_outbound_modes = false;
    d.enable_auto_light_weight_mode = false;
    d.auto_light_weight_minutes = 10;
    d.enable_hover_jump_navigator = true;
    d.hover_jump_navigator_delay = 280;
    d.enable_external_controller = false;
    return d;
}

IPallow pallow_settings_template() {
    std::optional<std::string> code;
    // Without a locale tag `code` stays empty, and "zh" is used below. With "de_DE.UTF-8" it
    // becomes "de".
    if (auto tag = i18n::system_locale_tag()) code = i18n::resolve_locale_code(*tag);
    return pallow_settings_template_with_language(code.value_or("zh"));
}

}  // namespace norvane::config
