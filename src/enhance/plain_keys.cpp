#include "src/enhance/plain_keys.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "libs/codec/base64.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlValue;

namespace {

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";
// A notice names a key, it does not repeat a whole mapping.
constexpr std::size_t kMaxKeyLabel = 60;

// The text a "!!binary" scalar stands for, when it is UTF-8 text.
std::optional<std::string> binary_text(const YamlValue& v) {
    const values::YamlTagged* t = v.get_tagged();
    if (t == nullptr || t->tag != kBinaryTag || !t->value.is_string()) return std::nullopt;
    auto bytes = codec::base64_decode_loose(t->value.as_string());
    if (!bytes || !codec::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// The text the core's reader takes for a scalar under a tag it does not
// know: the text as written, which the reader keeps under such a tag
// ("!foo clash" is "clash", "!foo 0x10" the text "0x10"); a value made
// otherwise gives the text it is written as. Nothing for the tags the core
// resolves itself (binary, timestamp) and for what is no scalar.
std::optional<std::string> custom_tagged_text(const YamlValue& v) {
    const values::YamlTagged* t = v.get_tagged();
    if (t == nullptr || t->tag == kBinaryTag || t->tag == kTimestampTag) return std::nullopt;
    const YamlValue& inner = t->value;
    if (inner.is_tagged() || inner.is_sequence() || inner.is_mapping()) return std::nullopt;
    if (const std::string* s = inner.get_string()) return *s;
    auto text = values::write_yaml_value(inner);
    if (!text) return std::nullopt;
    std::string out = std::move(*text);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool is_collection(const YamlValue& key) {
    const YamlValue& v = key.untagged();
    return v.is_sequence() || v.is_mapping();
}

// Flow text of a key for the notice, tags left out; stops once it is long
// enough.
void append_label(std::string& out, const YamlValue& value) {
    if (out.size() > kMaxKeyLabel) return;
    const YamlValue& v = value.untagged();
    if (const values::YamlSequence* seq = v.get_sequence()) {
        out += '[';
        for (std::size_t i = 0; i < seq->size() && out.size() <= kMaxKeyLabel; ++i) {
            if (i != 0) out += ", ";
            append_label(out, (*seq)[i]);
        }
        out += ']';
    } else if (const YamlMapping* m = v.get_mapping()) {
        out += '{';
        for (std::size_t i = 0; i < m->size() && out.size() <= kMaxKeyLabel; ++i) {
            if (i != 0) out += ", ";
            append_label(out, m->key_at(i));
            out += ": ";
            append_label(out, m->value_at(i));
        }
        out += '}';
    } else if (const std::string* s = v.get_string()) {
        out += *s;
    } else {
        auto text = values::write_yaml_value(v);
        if (text) {
            std::string_view t = *text;
            if (t.ends_with('\n')) t.remove_suffix(1);
            out += t;
        }
    }
}

std::string cut_label(std::string out) {
    if (out.size() > kMaxKeyLabel) {
        std::size_t cut = kMaxKeyLabel;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
        out.resize(cut);
        out += "...";
    }
    return out;
}

std::string key_label(const YamlValue& key) {
    std::string out;
    append_label(out, key);
    return cut_label(std::move(out));
}

// A key whose text cannot be had, tag and all ("!!binary /w=="): its text
// alone names nothing.
std::string unreadable_key_label(const YamlValue& key) {
    auto text = values::write_yaml_value(key);
    if (!text) return key_label(key);
    std::string out = std::move(*text);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return cut_label(std::move(out));
}

}  // namespace

DroppedKeys& DroppedKeys::operator+=(DroppedKeys other) {
    merge_keys += other.merge_keys;
    for (auto& key : other.collection_keys) collection_keys.push_back(std::move(key));
    for (auto& key : other.unreadable_keys) unreadable_keys.push_back(std::move(key));
    for (auto& key : other.other_spellings) other_spellings.push_back(std::move(key));
    return *this;
}

std::vector<std::string> DroppedKeys::names() const {
    std::vector<std::string> out;
    if (merge_keys != 0) out.emplace_back("<<");
    for (const auto* keys : {&collection_keys, &unreadable_keys, &other_spellings}) {
        for (const auto& key : *keys) {
            if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
        }
    }
    return out;
}

namespace {

DroppedKeys normalize_mapping(YamlMapping& m);

DroppedKeys normalize_value(YamlValue& v) {
    if (auto text = binary_text(v)) {
        v = YamlValue(std::move(*text));
        return {};
    }
    if (auto text = custom_tagged_text(v)) {
        v = YamlValue(std::move(*text));
        return {};
    }
    // The core decodes a sequence or a mapping by its kind, whatever its tag.
    while (v.is_tagged() &&
           (v.as_tagged().value.untagged().is_sequence() || v.as_tagged().value.untagged().is_mapping())) {
        YamlValue inner = std::move(v.as_tagged().value);
        v = std::move(inner);
    }
    YamlValue& inner = v.untagged();
    DroppedKeys dropped;
    if (YamlMapping* m = inner.get_mapping()) {
        dropped += normalize_mapping(*m);
    } else if (values::YamlSequence* seq = inner.get_sequence()) {
        for (YamlValue& item : *seq) dropped += normalize_value(item);
    }
    return dropped;
}

DroppedKeys normalize_mapping(YamlMapping& m) {
    // The values first: what a merge key lends is then normalised already,
    // its own merge keys resolved and its keys in their plain spelling.
    DroppedKeys dropped;
    bool rebuild = false;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const YamlValue& key = m.key_at(i);
        bool collection = is_collection(key);
        // A collection key is dropped whole: nothing inside it is read.
        if (!collection) dropped += normalize_value(m.value_at(i));
        rebuild = rebuild || collection || key.is_tagged() || values::is_merge_key(key);
    }
    if (!rebuild) return dropped;
    YamlMapping out;
    out.reserve(m.size());
    std::vector<YamlValue> merged;
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (is_collection(m.key_at(i))) {
            dropped.collection_keys.push_back(key_label(m.key_at(i)));
            continue;
        }
        auto key = values::plain_key(m.key_at(i));
        if (!key) {
            dropped.unreadable_keys.push_back(unreadable_key_label(m.key_at(i)));
            continue;
        }
        if (!values::is_merge_key(*key)) {
            out.insert(std::move(*key), std::move(m.value_at(i)));
        } else if (values::is_mergeable(m.value_at(i))) {
            merged.push_back(std::move(m.value_at(i)));
        } else {
            ++dropped.merge_keys;
        }
    }
    values::lend_merges(out, std::move(merged));
    m = std::move(out);
    return dropped;
}

DroppedKeys logged(DroppedKeys dropped) {
    if (dropped.merge_keys != 0 || !dropped.collection_keys.empty() || !dropped.unreadable_keys.empty())
        NV_LOG_WARN(Config, "keys the core cannot read were dropped: {}",
                    fmt::join(codec::outside_each(dropped.names()), ", "));
    return dropped;
}

}  // namespace

DroppedKeys normalize_keys(YamlValue& v) {
    return logged(normalize_value(v));
}

DroppedKeys normalize_keys(YamlMapping& m) {
    return logged(normalize_mapping(m));
}

}  // namespace norvane::enhance
