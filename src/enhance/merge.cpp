/*
 * Combines a Merge item with the working configuration and puts the result into its final key
 * order. Merging first brings the item's top-level keys to lower case, then picks a rule per key:
 * append, shallow merge, replacement or recursive merge. Ordering is a separate pass that moves
 * the values into a new mapping. Working mappings are taken by value and their contents moved out,
 * so a caller keeps its own only by passing a copy.
 */
#include "src/enhance/merge.hpp"

#include <array>
#include <string>

#include "src/enhance/text.hpp"

namespace norvane::enhance {

namespace {

// The array order is the output order, so moving an entry here reorders the result.
constexpr std::array<std::string_view, 12> kHeadKeys = {
    "mode",      "redir-port", "tproxy-port", "mixed-port",          "socks-port", "port",
    "allow-lan", "log-level",  "ipv6",        "external-controller", "secret",     "unified-delay"};
constexpr std::array<std::string_view, 5> kTailKeys = {"proxies", "proxy-providers", "proxy-groups",
                                                       "rule-providers", "rules"};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& keys) {
    for (auto k : keys) {
        if (k == text) return true;
    }
    return false;
}

// One body serves both public forms: a const source has its values copied, any other source has
// them moved out and is left with hollow values.
template <class Source>
YamlMapping lowercase_impl(Source&& mapping) {
    YamlMapping out;
    out.reserve(mapping.size());
    for (std::size_t i = 0; i < mapping.size(); ++i) {
        const std::string* text = key_text(mapping.key_at(i));
        if (text == nullptr) continue;
        if constexpr (std::is_const_v<std::remove_reference_t<Source>>) {
            out.insert(to_ascii_lowercase_key(*text), mapping.value_at(i));
        } else {
            out.insert(to_ascii_lowercase_key(*text), std::move(mapping.value_at(i)));
        }
    }
    return out;
}

}  // namespace

const std::string* key_text(const YamlValue& key) {
    // Looking through the tag makes "!t mode" count as the text "mode", although as a key it still
    // differs from the plain string.
    return key.untagged().get_string();
}

YamlValue to_ascii_lowercase_key(std::string_view text) {
    return YamlValue(ascii_lower(text));
}

YamlMapping lowercase_keys_cloned(const YamlMapping& mapping) {
    return lowercase_impl(mapping);
}

YamlMapping lowercase_keys(YamlMapping mapping) {
    return lowercase_impl(mapping);
}

void deep_merge_value(YamlValue& target, YamlValue source) {
    // A tagged mapping does not count as a mapping here, so it replaces the target whole, tag
    // included.
    if (!target.is_mapping() || !source.is_mapping()) {
        target = std::move(source);
        return;
    }
    YamlMapping& into = target.as_mapping();
    YamlMapping& from = source.as_mapping();
    for (std::size_t i = 0; i < from.size(); ++i) {
        const YamlValue& key = from.key_at(i);
        // Looked up afresh for each entry, because an insert may move the entries and leave an
        // older pointer dangling.
        if (YamlValue* present = into.find_mut(key)) {
            deep_merge_value(*present, std::move(from.value_at(i)));
        } else {
            into.insert(key, std::move(from.value_at(i)));
        }
    }
}

YamlMapping merge_into_config(const YamlMapping& merge, YamlMapping config) {
    YamlMapping m = lowercase_keys_cloned(merge);
    for (std::size_t i = 0; i < m.size(); ++i) {
        // Lower-casing has left only plain string keys, so as_string cannot meet another kind.
        const std::string& key = m.key_at(i).as_string();
        YamlValue& value = m.value_at(i);
        YamlValue* present = config.find_mut(key);
        if (present == nullptr) {
            config.insert(YamlValue(key), std::move(value));
        } else if (key == "dns" && present->is_mapping() && value.is_mapping()) {
            // One level deep: nested tables under "dns" are replaced whole.
            YamlMapping& dns = present->as_mapping();
            YamlMapping& from = value.as_mapping();
            for (std::size_t j = 0; j < from.size(); ++j)
                dns.insert(from.key_at(j), std::move(from.value_at(j)));
        } else if (key == "hosts") {
            *present = std::move(value);
        } else {
            // This also takes "dns" when either side is no mapping; the deep merge then simply
            // replaces the value.
            deep_merge_value(*present, std::move(value));
        }
    }
    return config;
}

YamlMapping order_runtime_config_keys(YamlMapping config) {
    YamlMapping result;
    result.reserve(config.size());
    for (auto key : kHeadKeys) {
        // Removal fills the gap with the last entry, so the remaining keys may change order: a,
        // mode, b, c leaves a, c, b.
        if (auto value = config.remove(key)) result.insert(YamlValue(key), std::move(*value));
    }
    YamlMapping holding;
    for (std::size_t i = 0; i < config.size(); ++i) {
        const YamlValue& key = config.key_at(i);
        const std::string* text = key_text(key);
        // The plain head keys are already gone, so a head name found here sits under a tag and is
        // dropped.
        if (text == nullptr || is_one_of(*text, kHeadKeys)) continue;
        if (is_one_of(*text, kTailKeys)) {
            holding.insert(key, std::move(config.value_at(i)));
        } else {
            result.insert(key, std::move(config.value_at(i)));
        }
    }
    // The tail keys were held back in the order they were met; taking them out by name gives them
    // the fixed order.
    for (auto key : kTailKeys) {
        if (auto value = holding.remove(key)) result.insert(YamlValue(key), std::move(*value));
    }
    return result;
}

}  // namespace norvane::enhance
