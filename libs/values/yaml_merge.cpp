// Merge keys ("<<"): a mapping or a sequence of mappings under "<<" lends its
// entries to the mapping that holds it, without replacing keys it has.

#include <fmt/format.h>

#include "libs/codec/base64.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::values {

namespace {

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kMergeKey = "<<";

std::string_view found_kind(const YamlValue& v) {
    switch (v.kind()) {
        case YamlKind::Sequence:
            return "sequence";
        case YamlKind::Mapping:
            return "mapping";
        case YamlKind::Tagged:
            return "tagged value";
        default:
            return "scalar";
    }
}

// Lends the entries of `source` whose keys `target` lacks, keys compared as
// they read (plain_key): "!x a" is not lent to a mapping that holds "a".
void merge_from(YamlMapping& target, YamlMapping&& source) {
    YamlMapping held;  // the plain keys of `target`, for their index
    held.reserve(target.size() + source.size());
    for (const auto& entry : target) {
        if (auto plain = plain_key(entry.key)) held.insert(std::move(*plain), YamlValue());
    }
    for (std::size_t i = 0; i < source.size(); ++i) {
        const YamlValue& key = source.key_at(i);
        auto plain = plain_key(key);
        // A key without a plain reading can only meet itself.
        bool present = plain ? !held.insert_new(std::move(*plain), YamlValue()) : target.contains(key);
        if (!present) target.insert(key, std::move(source.value_at(i)));
    }
}

// Why a merge key's value cannot be merged; nothing when it can.
std::optional<std::string> unmergeable(const YamlValue& merged) {
    const YamlValue& value = merged.untagged();
    if (value.is_mapping()) return std::nullopt;
    if (!value.is_sequence()) {
        return fmt::format("expected a mapping or list of mappings for merging, but found {}",
                           found_kind(merged));
    }
    for (const auto& item : value.as_sequence()) {
        if (!item.untagged().is_mapping())
            return fmt::format("expected a mapping for merging, but found {}", found_kind(item));
    }
    return std::nullopt;
}

void lend(YamlMapping& target, YamlValue&& merged) {
    YamlValue& value = merged.untagged();
    if (value.is_mapping()) {
        merge_from(target, std::move(value.as_mapping()));
        return;
    }
    for (auto& item : value.as_sequence()) merge_from(target, std::move(item.untagged().as_mapping()));
}

Status merge_mapping(YamlMapping& map) {
    if (auto merged = map.remove(kMergeKey)) {
        // The lent mappings may hold merge keys of their own.
        if (auto s = apply_merge_keys(*merged); !s) return s;
        if (auto why = unmergeable(*merged)) return fail(std::move(*why));
        lend(map, std::move(*merged));
    }
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (auto s = apply_merge_keys(map.value_at(i)); !s) return s;
    }
    return {};
}

}  // namespace

std::optional<YamlValue> plain_key(const YamlValue& key) {
    const YamlTagged* tagged = key.get_tagged();
    if (tagged == nullptr) return key;
    if (tagged->tag != kBinaryTag) return key.untagged();
    if (!tagged->value.is_string()) return std::nullopt;
    auto bytes = codec::base64_decode(tagged->value.as_string());
    if (!bytes || !codec::is_valid_utf8(*bytes)) return std::nullopt;
    return YamlValue(std::move(*bytes));
}

bool is_merge_key(const YamlValue& key) {
    if (!key.is_tagged()) return key.is_string() && key.as_string() == kMergeKey;
    auto plain = plain_key(key);
    return plain && plain->is_string() && plain->as_string() == kMergeKey;
}

bool lend_merged_entries(YamlMapping& target, YamlValue&& merged) {
    if (unmergeable(merged)) return false;
    lend(target, std::move(merged));
    return true;
}

Status apply_merge_keys(YamlValue& value) {
    switch (value.kind()) {
        case YamlKind::Mapping:
            return merge_mapping(value.as_mapping());
        case YamlKind::Sequence:
            for (auto& item : value.as_sequence()) {
                if (auto s = apply_merge_keys(item); !s) return s;
            }
            return {};
        case YamlKind::Tagged:
            return apply_merge_keys(value.as_tagged().value);
        default:
            return {};
    }
}

}  // namespace norvane::values
