#include "src/enhance/core_keys.hpp"

#include <span>
#include <string>
#include <vector>

#include "libs/codec/ascii.hpp"
#include "libs/codec/base64.hpp"
#include "src/enhance/merge.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlValue;

namespace {

// The only characters outside ASCII that the core's case folding takes for
// ASCII letters: KELVIN SIGN for "k", LATIN SMALL LETTER LONG S for "s".
constexpr std::string_view kKelvin = "\xE2\x84\xAA";
constexpr std::string_view kLongS = "\xC5\xBF";

// The keys each kind of mapping is checked by: what decides a check (the
// type, the address a download comes from, the inline proxies) and what it
// judges (files, listening addresses).
constexpr std::string_view kProxyKeys[] = {"type", "private-key", "certificate", "ca"};
constexpr std::string_view kListenerKeys[] = {"type", "listen", "private-key", "certificate"};
constexpr std::string_view kProxyProviderKeys[] = {"type", "url", "path", "payload"};
constexpr std::string_view kRuleProviderKeys[] = {"type", "url", "path"};

// Removes from `m` each spelling of `names` other than the one the core
// reads, keeping the order of the rest; `where` names `m` in the notice.
void keep_one_spelling(YamlMapping& m, std::span<const std::string_view> names, KeyMatch match,
                       const std::string& where, DroppedKeys& dropped) {
    std::vector<bool> drop(m.size(), false);
    bool any = false;
    for (std::string_view name : names) {
        auto kept = core_key_index(m, name, match);
        if (!kept) continue;
        for (std::size_t i = 0; i < m.size(); ++i) {
            const std::string* text = key_text(m.key_at(i));
            if (i == *kept || text == nullptr || !is_core_spelling(*text, name, match)) continue;
            drop[i] = true;
            any = true;
        }
    }
    if (!any) return;
    YamlMapping out;
    out.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (drop[i]) {
            dropped.other_spellings.push_back(where + "." + *key_text(m.key_at(i)));
        } else {
            out.insert(m.key_at(i), std::move(m.value_at(i)));
        }
    }
    m = std::move(out);
}

void keep_in_list(YamlValue* list, std::span<const std::string_view> names, const std::string& where,
                  DroppedKeys& dropped) {
    values::YamlSequence* seq = list != nullptr ? list->untagged().get_sequence() : nullptr;
    if (seq == nullptr) return;
    for (std::size_t i = 0; i < seq->size(); ++i) {
        if (YamlMapping* entry = (*seq)[i].untagged().get_mapping())
            keep_one_spelling(*entry, names, KeyMatch::AnyCaseDashes, where + "." + std::to_string(i),
                              dropped);
    }
}

std::string entry_name(const YamlValue& key, std::size_t index) {
    const std::string* text = key_text(key);
    return text != nullptr ? *text : "[" + std::to_string(index) + "]";
}

}  // namespace

bool is_core_spelling(std::string_view key, std::string_view name, KeyMatch match) {
    if (match == KeyMatch::Exact) return key == name;
    std::size_t k = 0;
    for (char n : name) {
        if (k == key.size()) return false;
        char c = key[k];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (match == KeyMatch::AnyCaseDashes && c == '_') c = '-';
            if (codec::ascii_lower(c) != codec::ascii_lower(n)) return false;
            ++k;
            continue;
        }
        std::string_view rest = key.substr(k);
        char lower = codec::ascii_lower(n);
        if (lower == 'k' && rest.starts_with(kKelvin)) {
            k += kKelvin.size();
        } else if (lower == 's' && rest.starts_with(kLongS)) {
            k += kLongS.size();
        } else {
            return false;
        }
    }
    return k == key.size();
}

std::optional<std::size_t> core_key_index(const YamlMapping& m, std::string_view name, KeyMatch match) {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const std::string* text = key_text(m.key_at(i));
        if (text == nullptr) continue;
        if (*text == name) return i;
        if (!first && is_core_spelling(*text, name, match)) first = i;
    }
    return first;
}

const YamlValue* core_value(const YamlMapping& m, std::string_view name, KeyMatch match) {
    auto i = core_key_index(m, name, match);
    return i ? &m.value_at(*i) : nullptr;
}

YamlValue* core_value_mut(YamlMapping& m, std::string_view name, KeyMatch match) {
    auto i = core_key_index(m, name, match);
    return i ? &m.value_at(*i) : nullptr;
}

std::optional<std::string> core_text(const YamlValue& v) {
    const YamlValue* inner = &v;
    bool binary = false;
    while (const values::YamlTagged* t = inner->get_tagged()) {
        inner = &t->value;
        if (t->tag == "tag:yaml.org,2002:binary") {
            binary = true;
            break;
        }
    }
    const std::string* text = inner->untagged().get_string();
    if (text == nullptr) return std::nullopt;
    if (!binary) return *text;
    auto bytes = codec::base64_decode_loose(*text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

bool core_reads_true(const YamlValue& v) {
    if (v.untagged().get_bool() == std::optional<bool>(true)) return true;
    std::optional<std::string> text = core_text(v);
    if (!text) return false;
    for (std::string_view yes : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
        if (*text == yes) return true;
    return false;
}

DroppedKeys keep_core_spellings(YamlMapping& config) {
    DroppedKeys dropped;
    keep_in_list(config.find_mut("proxies"), kProxyKeys, "proxies", dropped);
    keep_in_list(config.find_mut("listeners"), kListenerKeys, "listeners", dropped);
    for (std::string_view section : {"proxy-providers", "rule-providers"}) {
        YamlValue* value = config.find_mut(section);
        YamlMapping* providers = value != nullptr ? value->untagged().get_mapping() : nullptr;
        if (providers == nullptr) continue;
        bool proxy = section == "proxy-providers";
        for (std::size_t i = 0; i < providers->size(); ++i) {
            YamlMapping* provider = providers->value_at(i).untagged().get_mapping();
            if (provider == nullptr) continue;
            std::string where = std::string(section) + "." + entry_name(providers->key_at(i), i);
            std::span<const std::string_view> names =
                proxy ? std::span<const std::string_view>(kProxyProviderKeys) : kRuleProviderKeys;
            keep_one_spelling(*provider, names, KeyMatch::AnyCase, where, dropped);
            if (proxy)
                keep_in_list(core_value_mut(*provider, "payload", KeyMatch::AnyCase), kProxyKeys,
                             where + ".payload", dropped);
        }
    }
    return dropped;
}

}  // namespace norvane::enhance
