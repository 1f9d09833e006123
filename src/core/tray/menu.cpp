/*
 * Builds the tray menu and tooltip as plain data from a snapshot of the program's state.
 * build_tray_menu first turns the hotkey settings into a map from function name to shortcut, which
 * the entry helpers consult, then appends the entries from top to bottom. Profile and proxy
 * entries have ids made at run time, so the menu also carries maps from those ids back to the
 * profile, or to the group and node. The texts come from the translation table, apart from names
 * and delays.
 */
#include "src/core/tray/menu.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "libs/codec/ascii.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/i18n/i18n.hpp"

namespace norvane::tray {

namespace {

// The accelerator is set only when a hotkey name is given and the user has a usable shortcut for
// it; otherwise the field keeps its default.
shell::MenuEntry item(std::string id, std::string text, const std::map<std::string, std::string>& keys,
                      std::string_view hotkey = {}) {
    shell::MenuEntry e;
    e.id = std::move(id);
    e.text = std::move(text);
    if (!hotkey.empty()) {
        if (auto it = keys.find(std::string(hotkey)); it != keys.end()) e.accelerator = it->second;
    }
    return e;
}

shell::MenuEntry check(std::string id, std::string text, bool checked,
                       const std::map<std::string, std::string>& keys, std::string_view hotkey = {}) {
    shell::MenuEntry e = item(std::move(id), std::move(text), keys, hotkey);
    e.checked = checked;
    return e;
}

shell::MenuEntry submenu(std::string id, std::string text, std::vector<shell::MenuEntry> entries) {
    shell::MenuEntry e;
    e.id = std::move(id);
    e.text = std::move(text);
    e.submenu = std::move(entries);
    // Marked explicitly, so a submenu whose list is empty, such as the profiles of a user who has
    // none, can still be told from an ordinary entry.
    e.is_submenu = true;
    return e;
}

shell::MenuEntry separator() {
    shell::MenuEntry e;
    e.separator = true;
    return e;
}

// Needs in.proxies to be set, which the caller checks. Besides returning the submenus, it fills
// menu.proxy_items.
std::vector<shell::MenuEntry> group_submenus(const TrayMenuInput& in, TrayMenu& menu) {
    struct Group {
        std::string name;
        shell::MenuEntry entry;
    };
    std::vector<Group> groups;
    for (const auto& [name_text, proxy] : in.proxies->proxies) {
        std::string name(name_text.view());
        // Skips the group when exactly one side is true: global mode keeps only GLOBAL, and every
        // other mode keeps everything except GLOBAL.
        if ((in.mode == "global") != (name == "GLOBAL")) continue;
        // Proxies without a member list are single nodes, not groups.
        if (proxy.hidden.value_or(false) || !proxy.all) continue;
        // With no current node this is empty, so no member with a name gets the check mark.
        std::string now = proxy.now ? *proxy.now : std::string();
        std::vector<shell::MenuEntry> nodes;
        for (const auto& member : *proxy.all) {
            std::string node(member.view());
            std::string id = "proxy_" + name + "_" + node;
            nodes.push_back(check(id, node + "   | " + delay_text(*in.proxies, node), node == now, {}));
            // Lets a click be resolved by looking up the id, with no need to take its text apart.
            menu.proxy_items[id] = {name, node};
        }
        if (nodes.empty()) continue;
        groups.push_back({name, submenu("proxy_group_" + name, name, std::move(nodes))});
    }
    if (in.group_order && groups.size() > 1) {
        const auto& order = *in.group_order;
        // Groups missing from the order go last and, since the sort is stable, keep their relative
        // order. With Auto at 0 and Proxy at 1, the list Proxy, Other, Auto becomes Auto, Proxy,
        // Other. Two missing groups compare as equal, which the sort requires.
        std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
            auto pa = order.find(a.name);
            auto pb = order.find(b.name);
            if (pa == order.end()) return false;
            if (pb == order.end()) return true;
            return pa->second < pb->second;
        });
    }
    std::vector<shell::MenuEntry> out;
    for (Group& g : groups) out.push_back(std::move(g.entry));
    return out;
}

}  // namespace

// Each setting has the form "function,shortcut": "quit,Ctrl+Q" maps quit to Ctrl+Q. Entries
// without a comma are skipped, and a later entry for the same function replaces the earlier one.
std::map<std::string, std::string> tray_hotkey_accelerators(
    const std::optional<std::vector<std::string>>& hotkeys) {
    std::map<std::string, std::string> map;
    if (!hotkeys) return map;
    for (const std::string& entry : *hotkeys) {
        auto comma = entry.find(',');
        if (comma == std::string::npos) continue;
        std::string rest = entry.substr(comma + 1);
        // Anything after a second comma is dropped; without one, the search result makes substr
        // take the whole rest.
        std::string shortcut = rest.substr(0, rest.find(','));
        std::string upper = codec::ascii_upper(shortcut);
        // Shortcuts naming NUMPAD or CMD, in any letter case, get no accelerator text in the menu.
        // The upper-case copy serves only this test, and the map keeps the user's spelling.
        if (upper.find("NUMPAD") != std::string::npos || upper.find("CMD") != std::string::npos) continue;
        map[entry.substr(0, comma)] = shortcut;
    }
    return map;
}

// Uses the last entry of the node's history. An unknown node, an empty history, a delay of 0 and
// one of 10000 or more all show as "-ms", so 9999 is the largest number shown.
std::string delay_text(const controller::Proxies& proxies, std::string_view node) {
    auto it = proxies.proxies.find(node);
    if (it == proxies.proxies.end() || it->second.history.empty()) return "-ms";
    std::uint16_t delay = it->second.history.back().delay;
    if (delay == 0 || delay >= 10000) return "-ms";
    return fmt::format("{}ms", delay);
}

// Maps each group name to its place in the list. A null or non-sequence value gives an empty map,
// under which the sort leaves the groups as they are.
std::map<std::string, std::size_t> proxy_group_order(const values::YamlValue* groups) {
    std::map<std::string, std::size_t> order;
    if (!groups || !groups->is_sequence()) return order;
    std::size_t position = 0;
    for (const values::YamlValue& group : groups->as_sequence()) {
        if (!group.is_mapping()) continue;
        const values::YamlValue* name = group.as_mapping().find("name");
        if (!name || !name->is_string()) continue;
        // The position advances only for groups with a usable name, so skipped elements leave no
        // gaps. A repeated name takes the place of its last occurrence.
        order[name->as_string()] = position++;
    }
    return order;
}

std::string tray_tooltip_text(std::string_view version, bool system_proxy, bool tun,
                              const std::optional<std::string>& profile,
                              const std::optional<TrayCoreNote>& core) {
    auto on_off = [](bool on) { return on ? "on" : "off"; };
    // Build metadata after a plus sign is cut off: "2.1.0+abc" shows as "2.1.0", and a version
    // without one is shown whole.
    std::string text =
        fmt::format("Norvane {}\n{}: {}\n{}: {}\n{}: {}", version.substr(0, version.find('+')),
                    i18n::translate("tray.tooltip.systemProxy"), on_off(system_proxy),
                    i18n::translate("tray.tooltip.tun"), on_off(tun), i18n::translate("tray.tooltip.profile"),
                    codec::outside(profile.value_or("None")));
    // A missing note adds no line, and a note of any kind other than Starting is shown as a
    // failure with its cause.
    if (core && core->kind == TrayCoreNote::Kind::Starting) {
        text += "\n" + i18n::translate("tray.tooltip.coreStarting");
    } else if (core) {
        // The cause may quote what a server or a file said: one line, escaped.
        text +=
            fmt::format("\n{}: {}", i18n::translate("tray.tooltip.coreFailed"), codec::outside(core->cause));
    }
    return text;
}

// Needs no state beyond its input and the current translations, so a change in either calls for
// building the menu again.
TrayMenu build_tray_menu(const TrayMenuInput& in) {
    using i18n::translate;
    TrayMenu menu;
    auto keys = tray_hotkey_accelerators(in.hotkeys);

    std::vector<shell::MenuEntry> modes = {
        check("tray_rule_mode", translate("tray.ruleMode"), in.mode == "rule", keys, "clash_mode_rule"),
        check("tray_global_mode", translate("tray.globalMode"), in.mode == "global", keys,
              "clash_mode_global"),
        check("tray_direct_mode", translate("tray.directMode"), in.mode == "direct", keys,
              "clash_mode_direct"),
    };
    std::vector<shell::MenuEntry> profiles;
    for (const TrayProfileEntry& p : in.profiles) {
        std::string id = "profiles_" + p.uid;
        profiles.push_back(check(id, p.name, p.current, {}));
        // Keeps the uid under the entry's id, as group_submenus does for the proxies.
        menu.profile_items[id] = p.uid;
    }

    auto& top = menu.entries;
    top.push_back(item("tray_dashboard", translate("tray.dashboard"), keys, "open_or_close_dashboard"));
    top.push_back(separator());
    if (in.inline_outbound_modes) {
        // The mode entries are moved from, here or into the submenu below, so `modes` must not be
        // used after this branch.
        for (auto& m : modes) top.push_back(std::move(m));
    } else {
        // Any mode other than global or direct is labelled as rule, though the rule entry is
        // checked only when the mode is exactly "rule".
        std::string shown = in.mode == "global"   ? translate("tray.global")
                            : in.mode == "direct" ? translate("tray.direct")
                                                  : translate("tray.rule");
        top.push_back(submenu("tray_outbound_modes",
                              fmt::format("{} ({})", translate("tray.outboundModes"), shown),
                              std::move(modes)));
    }
    top.push_back(separator());
    top.push_back(submenu("tray_profiles", translate("tray.profiles"), std::move(profiles)));
    std::string display = in.proxy_groups_display_mode.value_or("default");
    // An unset display mode means "default", which puts the groups under one submenu; "inline"
    // puts them straight into the top level. Any other value leaves them out, and their ids are
    // then not registered either.
    if (in.proxies && (display == "default" || display == "inline")) {
        auto groups = group_submenus(in, menu);
        if (display == "inline") {
            // Without groups neither form adds anything, so no empty proxies submenu appears.
            for (auto& g : groups) top.push_back(std::move(g));
        } else if (!groups.empty()) {
            top.push_back(submenu("tray_proxies", translate("tray.proxies"), std::move(groups)));
        }
    }
    top.push_back(separator());
    top.push_back(check("tray_system_proxy", translate("tray.systemProxy"), in.system_proxy, keys,
                        "toggle_system_proxy"));
    shell::MenuEntry tun = check("tray_tun_mode", translate("tray.tunMode"), in.tun, keys, "toggle_tun_mode");
    // The check mark still shows the setting while TUN cannot be used; only the enabled state
    // changes.
    tun.enabled = in.tun_usable;
    top.push_back(std::move(tun));
    top.push_back(separator());
    top.push_back(check("tray_lightweight_mode", translate("tray.lightweightMode"), in.lightweight, keys,
                        "entry_lightweight_mode"));
    top.push_back(submenu("tray_open_dir", translate("tray.openDir"),
                          {item("tray_conf_dir", translate("tray.confDir"), keys),
                           item("tray_core_dir", translate("tray.coreDir"), keys),
                           item("tray_logs_dir", translate("tray.logsDir"), keys),
                           item("tray_app_log", translate("tray.appLog"), keys),
                           item("tray_core_log", translate("tray.coreLog"), keys)}));
    top.push_back(submenu("tray_more", translate("tray.more"),
                          {item("tray_copy_env", translate("tray.copyEnv"), keys),
                           item("tray_close_all_connections", translate("tray.closeAllConnections"), keys),
                           item("tray_restart_clash", translate("tray.restartClash"), keys),
                           item("tray_restart_app", translate("tray.restartApp"), keys),
                           item("tray_pallow_version",
                                fmt::format("{} {}", translate("tray.pallowVersion"), in.version), keys)}));
    top.push_back(separator());
    top.push_back(item("tray_exit", translate("tray.exit"), keys, "quit"));
    return menu;
}

}  // namespace norvane::tray
