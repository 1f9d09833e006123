/*
 * Applies small fixed edits to a configuration mapping, chosen by core name from a table. The
 * entry function returns the mapping untouched if the edits are disabled or the core has no table
 * row; otherwise it lower-cases the keys and runs each matching row's edit in table order on the
 * same mapping. The edits look keys up in lower case, so they rely on that first step.
 */
#include "src/enhance/builtin.hpp"

#include <array>

#include "libs/logging/log.hpp"
#include "src/enhance/merge.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlValue;

namespace {

enum class Builtin { HyAlpn, MetaGuard };

struct TableEntry {
    std::string_view core;
    Builtin builtin;
};

// Rows of one core run from top to bottom. Names are compared exactly, so a different case counts
// as another core.
constexpr std::array<TableEntry, 4> kBuiltinTable = {{
    {"pallow-mihomo", Builtin::HyAlpn},
    {"pallow-mihomo", Builtin::MetaGuard},
    {"pallow-mihomo-alpha", Builtin::HyAlpn},
    {"pallow-mihomo-alpha", Builtin::MetaGuard},
}};

std::string_view uid_of(Builtin b) {
    return b == Builtin::HyAlpn ? "pallow_hy_alpn" : "pallow_meta_guard";
}

void meta_guard(YamlMapping& config) {
    YamlValue* mode = config.find_mut("mode");
    if (mode == nullptr) return;
    const std::string* text = mode->untagged().get_string();
    // The whole value is replaced, so a tag goes with it: '!t script' becomes plain 'rule'. The
    // comparison is exact, and 'Script' stays.
    if (text != nullptr && *text == "script") *mode = YamlValue("rule");
}

void hy_alpn(YamlMapping& config) {
    YamlValue* proxies = config.find_mut("proxies");
    if (proxies == nullptr || !proxies->is_sequence()) return;
    for (auto& element : proxies->as_sequence()) {
        YamlMapping* proxy = element.untagged().get_mapping();
        if (proxy == nullptr) continue;
        const YamlValue* type = proxy->find("type");
        const std::string* type_text = type != nullptr ? type->untagged().get_string() : nullptr;
        if (type_text == nullptr || *type_text != "hysteria") continue;
        YamlValue* alpn = proxy->find_mut("alpn");
        if (alpn == nullptr) continue;
        // Only text is wrapped, so an alpn that is already a list is not nested again. The new
        // list is complete before the assignment replaces the value that `text` points into.
        if (const std::string* text = alpn->untagged().get_string()) {
            *alpn = YamlValue(values::YamlSequence{YamlValue(*text)});
        }
    }
}

}  // namespace

YamlMapping apply_builtin_enhancements(YamlMapping config, std::string_view core_name, bool enabled) {
    if (!enabled) return config;
    bool any = false;
    // Looked up before anything is edited, because a core without rows must get its keys back in
    // their original spelling.
    for (const auto& entry : kBuiltinTable) any = any || entry.core == core_name;
    if (!any) return config;
    config = lowercase_keys(std::move(config));
    for (const auto& entry : kBuiltinTable) {
        if (entry.core != core_name) continue;
        NV_LOG_DEBUG(Core, "run builtin script {}", uid_of(entry.builtin));
        if (entry.builtin == Builtin::MetaGuard) {
            meta_guard(config);
        } else {
            hy_alpn(config);
        }
    }
    return config;
}

}  // namespace norvane::enhance
