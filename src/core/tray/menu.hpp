#pragma once
// The tray's context menu, built from scratch from the current state: main
// window, outbound modes, profiles, the running core's proxy groups with
// their nodes and delays, the toggles, folders, further actions and exit.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/controller/model/proxy.hpp"
#include "libs/shell/seams.hpp"

namespace norvane::tray {

struct TrayProfileEntry {
    std::string uid;
    std::string name;
    bool current = false;
};

struct TrayMenuInput {
    // The core's outbound mode; empty when unknown.
    std::string mode;
    bool system_proxy = false;
    bool tun = false;
    bool tun_usable = true;
    bool lightweight = false;
    std::vector<TrayProfileEntry> profiles;
    std::optional<std::string> proxy_groups_display_mode;
    bool inline_outbound_modes = false;
    std::optional<std::vector<std::string>> hotkeys;
    // The running core's proxies; absent when not queried or not answered.
    const controller::Proxies* proxies = nullptr;
    // Group name -> position in the runtime configuration's "proxy-groups".
    std::optional<std::map<std::string, std::size_t>> group_order;
    std::string version;
};

struct TrayMenu {
    std::vector<shell::MenuEntry> entries;
    // Node items by id: names may hold "_", so a click is resolved here,
    // never by splitting the id.
    std::map<std::string, std::pair<std::string, std::string>> proxy_items;
    // Profile items by id -> uid.
    std::map<std::string, std::string> profile_items;
};

TrayMenu build_tray_menu(const TrayMenuInput& input);

// The tooltip's line on the core's start, when there is one to tell: that a
// start is under way, or why the last one failed.
struct TrayCoreNote {
    enum class Kind : std::uint8_t { Starting, Failed };
    Kind kind = Kind::Starting;
    // Failed: why, as the log says it.
    std::string cause;
};

// The four lines of the tray's tooltip: version, system proxy, TUN, profile
// (the profile's name, or "None"); a fifth tells of the core's start when
// there is something to tell (`core`).
std::string tray_tooltip_text(std::string_view version, bool system_proxy, bool tun,
                              const std::optional<std::string>& profile,
                              const std::optional<TrayCoreNote>& core = std::nullopt);

// Hotkey function name -> shortcut text of the settings' list.
std::map<std::string, std::string> tray_hotkey_accelerators(
    const std::optional<std::vector<std::string>>& hotkeys);
// "120ms", or "-ms" for no usable delay.
std::string delay_text(const controller::Proxies& proxies, std::string_view node);
// Group order from a runtime configuration's "proxy-groups" value.
std::map<std::string, std::size_t> proxy_group_order(const values::YamlValue* groups);

}  // namespace norvane::tray
