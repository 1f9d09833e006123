/*
 * Cleans up a configuration by passing names between its sections: a global fingerprint is copied
 * down to proxies, and references from groups and tunnels are checked against the names defined
 * elsewhere. The two reference checks gather the known names first and edit afterwards. Their name
 * sets differ: group members may also name providers, built-in policies and plain string proxies,
 * while tunnels accept just named proxy and group mappings besides DIRECT and REJECT.
 */
#include "src/enhance/group_refs.hpp"

#include <array>

#include "src/enhance/text.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlSequence;
using values::YamlValue;

namespace {

constexpr std::array<std::string_view, 5> kBuiltinPolicies = {"DIRECT", "REJECT", "REJECT-DROP", "PASS",
                                                              "PASS-RULE"};
// Kept in lower case because the proxy's type is lowered before it is compared, so "VLESS" matches
// "vless".
constexpr std::array<std::string_view, 7> kFingerprintTypes = {"ss",     "http",   "vmess", "vless",
                                                               "trojan", "anytls", "socks5"};

// The string under `key` with tags looked through, or nullptr.
const std::string* string_at(const YamlMapping& m, std::string_view key) {
    const YamlValue* v = m.find(key);
    return v != nullptr ? v->untagged().get_string() : nullptr;
}

bool takes_fingerprint(const YamlMapping& proxy) {
    const std::string* type = string_at(proxy, "type");
    if (type == nullptr || type->empty()) return false;
    std::string lower = ascii_lower(*type);
    for (auto t : kFingerprintTypes) {
        if (t == lower) return true;
    }
    return false;
}

}  // namespace

YamlMapping apply_global_client_fingerprint(YamlMapping config) {
    const std::string* global = string_at(config, "global-client-fingerprint");
    if (global == nullptr) return config;
    // An own copy of the trimmed text, so it does not depend on the key that is removed at the
    // end.
    std::string fingerprint(trim_unicode_space(*global));
    // A blank value leaves the configuration as it was, the global key included.
    if (fingerprint.empty()) return config;
    if (YamlValue* proxies = config.find_mut("proxies"); proxies != nullptr && proxies->is_sequence()) {
        for (auto& item : proxies->as_sequence()) {
            YamlMapping* proxy = item.get_mapping();
            // Presence alone decides: a proxy with a null "client-fingerprint" keeps it and does
            // not get the global value.
            if (proxy == nullptr || !takes_fingerprint(*proxy) || proxy->contains("client-fingerprint"))
                continue;
            proxy->insert(YamlValue("client-fingerprint"), YamlValue(fingerprint));
        }
    }
    // Reached even when there is no proxy list, so a usable global value is dropped in that case
    // too.
    config.remove("global-client-fingerprint");
    return config;
}

// Works in two passes. All names are gathered before a group is edited, so a group may refer to
// one defined after it, or to itself.
YamlMapping check_group_member_references(YamlMapping config) {
    std::unordered_set<std::string> known;
    std::unordered_set<std::string> providers;
    if (const YamlValue* proxies = config.find("proxies")) {
        if (const YamlSequence* list = proxies->untagged().get_sequence()) {
            for (const auto& item : *list) {
                if (item.is_string()) {
                    known.insert(item.as_string());
                } else if (const YamlMapping* m = item.get_mapping()) {
                    if (const std::string* name = string_at(*m, "name")) known.insert(*name);
                }
            }
        }
    }
    if (const YamlValue* groups = config.find("proxy-groups")) {
        if (const YamlSequence* list = groups->untagged().get_sequence()) {
            for (const auto& item : *list) {
                if (const YamlMapping* m = item.untagged().get_mapping()) {
                    if (const std::string* name = string_at(*m, "name")) known.insert(*name);
                }
            }
        }
    }
    if (const YamlValue* defined = config.find("proxy-providers")) {
        if (const YamlMapping* m = defined->untagged().get_mapping()) {
            for (const auto& entry : *m) {
                if (const std::string* name = entry.key.untagged().get_string()) {
                    // Goes into both sets: "use" is checked against providers alone, "proxies"
                    // against every known name.
                    providers.insert(*name);
                    known.insert(*name);
                }
            }
        }
    }
    for (auto p : kBuiltinPolicies) known.emplace(p);

    YamlValue* groups = config.find_mut("proxy-groups");
    if (groups == nullptr || !groups->is_sequence()) return config;
    for (auto& item : groups->as_sequence()) {
        YamlMapping* group = item.untagged().get_mapping();
        if (group == nullptr) continue;
        bool has_provider = false;
        if (YamlValue* use = group->find_mut("use"); use != nullptr && use->is_sequence()) {
            YamlSequence& list = use->as_sequence();
            if (!list.empty()) {
                // Drops entries that are no strings as well as unknown names: [missing, 5] becomes
                // an empty list, which stays in the group.
                std::erase_if(list, [&](const YamlValue& v) {
                    return !v.is_string() || !providers.contains(v.as_string());
                });
                has_provider = !list.empty();
            }
        }
        // One provider left in "use" is enough to leave the group's members unchecked, even those
        // that name nothing known.
        if (has_provider) continue;
        if (YamlValue* members = group->find_mut("proxies"); members != nullptr && members->is_sequence()) {
            std::erase_if(members->as_sequence(), [&](const YamlValue& v) {
                // Members that are no strings stay, and the match is case-sensitive: "direct" goes
                // although "DIRECT" is known.
                return v.is_string() && !known.contains(v.as_string());
            });
        }
    }
    return config;
}

// Adds to the set without clearing it, so several lists can be gathered into one. Tags are not
// looked through, so a tagged list, item or name adds nothing.
void collect_list_names(const YamlMapping& config, std::string_view list_key,
                        std::unordered_set<std::string>& names) {
    const YamlValue* list = config.find(list_key);
    if (list == nullptr || !list->is_sequence()) return;
    for (const auto& item : list->as_sequence()) {
        const YamlMapping* m = item.get_mapping();
        if (m == nullptr) continue;
        const YamlValue* name = m->find("name");
        if (name != nullptr && name->is_string() && !name->as_string().empty())
            names.insert(name->as_string());
    }
}

void prune_dangling_tunnels(YamlMapping& config) {
    YamlValue* tunnels_value = config.find_mut("tunnels");
    if (tunnels_value == nullptr) return;
    YamlSequence* tunnels = tunnels_value->untagged().get_sequence();
    if (tunnels == nullptr || tunnels->empty()) return;
    // Gives the name to check, or nullptr for an entry that must be left alone: one that is no
    // mapping, has no string "proxy", or targets DIRECT or REJECT in exactly that spelling.
    auto target_of = [](const YamlValue& entry) -> const std::string* {
        const YamlMapping* m = entry.untagged().get_mapping();
        if (m == nullptr) return nullptr;
        const std::string* proxy = string_at(*m, "proxy");
        if (proxy == nullptr || *proxy == "DIRECT" || *proxy == "REJECT") return nullptr;
        return proxy;
    };
    // Looks for a target worth checking first, so the name sets are not built when there is
    // nothing to compare.
    bool any = false;
    for (const auto& entry : *tunnels) {
        if (target_of(entry) != nullptr) {
            any = true;
            break;
        }
    }
    if (!any) return;
    std::unordered_set<std::string> known;
    collect_list_names(config, "proxies", known);
    collect_list_names(config, "proxy-groups", known);
    for (auto& entry : *tunnels) {
        const std::string* target = target_of(entry);
        // A non-null target proves that the entry is a mapping, which as_mapping relies on. The
        // target points into the entry, so it must not be used after the removal. The tunnel
        // itself stays, without its "proxy" key.
        if (target != nullptr && !known.contains(*target)) entry.untagged().as_mapping().remove("proxy");
    }
}

}  // namespace norvane::enhance
