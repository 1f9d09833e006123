#include "src/enhance/plain_keys.hpp"

#include <optional>
#include <string>

#include "libs/codec/base64.hpp"
#include "libs/codec/utf8.hpp"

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

// The key the core reads; nothing when it cannot be had.
std::optional<YamlValue> plain_key(const YamlValue& key) {
    if (!key.is_tagged()) return key;
    if (key.as_tagged().tag == kBinaryTag) {
        if (auto text = binary_text(key)) return YamlValue(std::move(*text));
        return std::nullopt;
    }
    return key.untagged();
}

}  // namespace

void untag_keys(YamlValue& v) {
    if (auto text = binary_text(v)) {
        v = YamlValue(std::move(*text));
        return;
    }
    YamlValue& inner = v.untagged();
    if (YamlMapping* m = inner.get_mapping()) {
        untag_keys(*m);
    } else if (values::YamlSequence* seq = inner.get_sequence()) {
        for (YamlValue& item : *seq) untag_keys(item);
    }
}

void untag_keys(YamlMapping& m) {
    bool tagged = false;
    for (std::size_t i = 0; i < m.size(); ++i) {
        untag_keys(m.value_at(i));
        tagged = tagged || m.key_at(i).is_tagged();
    }
    if (!tagged) return;
    YamlMapping out;
    out.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (auto key = plain_key(m.key_at(i))) out.insert(std::move(*key), std::move(m.value_at(i)));
    }
    m = std::move(out);
}

}  // namespace norvane::enhance
