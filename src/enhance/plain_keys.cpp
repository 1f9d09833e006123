#include "src/enhance/plain_keys.hpp"

#include <optional>
#include <string>
#include <vector>

#include "libs/codec/base64.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlValue;

namespace {

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

// The text a "!!binary" scalar stands for, when it is UTF-8 text.
std::optional<std::string> binary_text(const YamlValue& v) {
    const values::YamlTagged* t = v.get_tagged();
    if (t == nullptr || t->tag != kBinaryTag || !t->value.is_string()) return std::nullopt;
    auto bytes = codec::base64_decode(t->value.as_string());
    if (!bytes || !codec::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::size_t normalize_keys(YamlValue& v) {
    if (auto text = binary_text(v)) {
        v = YamlValue(std::move(*text));
        return 0;
    }
    YamlValue& inner = v.untagged();
    std::size_t dropped = 0;
    if (YamlMapping* m = inner.get_mapping()) {
        dropped += normalize_keys(*m);
    } else if (values::YamlSequence* seq = inner.get_sequence()) {
        for (YamlValue& item : *seq) dropped += normalize_keys(item);
    }
    return dropped;
}

std::size_t normalize_keys(YamlMapping& m) {
    // The values first: what a merge key lends is then normalised already,
    // so its keys meet the mapping's own in their plain spelling.
    std::size_t dropped = 0;
    bool rebuild = false;
    for (std::size_t i = 0; i < m.size(); ++i) {
        dropped += normalize_keys(m.value_at(i));
        const YamlValue& key = m.key_at(i);
        rebuild = rebuild || key.is_tagged() || values::is_merge_key(key);
    }
    if (!rebuild) return dropped;
    YamlMapping out;
    out.reserve(m.size());
    std::vector<YamlValue> merged;
    for (std::size_t i = 0; i < m.size(); ++i) {
        auto key = values::plain_key(m.key_at(i));
        if (!key) continue;
        if (values::is_merge_key(*key)) {
            merged.push_back(std::move(m.value_at(i)));
        } else {
            out.insert(std::move(*key), std::move(m.value_at(i)));
        }
    }
    for (YamlValue& value : merged) {
        if (!values::lend_merged_entries(out, std::move(value))) ++dropped;
    }
    m = std::move(out);
    return dropped;
}

}  // namespace norvane::enhance
