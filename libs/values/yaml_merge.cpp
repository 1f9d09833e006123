// Merge keys ("<<"): a mapping or a sequence of mappings under a merge key
// lends its entries to the mapping that holds it, without replacing keys it
// has. Reading and the keys' normalising resolve them by the same rules, so a
// document reads the same whichever of them meets a merge key first.

#include <fmt/format.h>

#include <cstdint>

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

// A key as a reader that ignores key tags tells it from the others; a key
// without a plain reading (bad "!!binary") can only meet itself.
YamlValue key_identity(const YamlValue& key) {
    auto plain = plain_key(key);
    return plain ? std::move(*plain) : key;
}

Status apply_in_mapping(YamlMapping& map) {
    // Inner mappings first: a mapping lent here has its own merge keys
    // resolved before it is lent, aliased or not.
    bool merges = false;
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (auto s = apply_merge_keys(map.value_at(i)); !s) return s;
        merges = merges || is_merge_key(map.key_at(i));
    }
    if (!merges) return {};
    YamlMapping own;
    own.reserve(map.size());
    std::vector<YamlValue> merged;
    for (std::size_t i = 0; i < map.size(); ++i) {
        const YamlValue& key = map.key_at(i);
        if (is_merge_key(key)) {
            if (auto why = unmergeable(map.value_at(i))) {
                // The plain "<<" fails the read as a merging reader's would;
                // another spelling stays, and the keys' normalising drops and
                // reports it.
                if (!key.is_tagged()) return fail(std::move(*why));
            } else {
                merged.push_back(std::move(map.value_at(i)));
                continue;
            }
        }
        own.insert(key, std::move(map.value_at(i)));
    }
    lend_merges(own, std::move(merged));
    map = std::move(own);
    return {};
}

}  // namespace

std::optional<YamlValue> plain_key(const YamlValue& key) {
    const YamlTagged* tagged = key.get_tagged();
    if (tagged == nullptr) return key;
    if (tagged->tag != kBinaryTag) return key.untagged();
    if (!tagged->value.is_string()) return std::nullopt;
    // As the core decodes it: line breaks passed over, bits past the last byte ignored.
    auto bytes = codec::base64_decode_loose(tagged->value.as_string());
    if (!bytes || !codec::is_valid_utf8(*bytes)) return std::nullopt;
    return YamlValue(std::move(*bytes));
}

bool is_merge_key(const YamlValue& key) {
    if (!key.is_tagged()) return key.is_string() && key.as_string() == kMergeKey;
    auto plain = plain_key(key);
    return plain && plain->is_string() && plain->as_string() == kMergeKey;
}

bool is_mergeable(const YamlValue& merged) {
    return !unmergeable(merged);
}

void lend_merges(YamlMapping& target, std::vector<YamlValue> merged) {
    if (merged.empty()) return;
    YamlMapping own;  // the identities of the keys written in the mapping
    own.reserve(target.size());
    for (const auto& entry : target) own.insert(key_identity(entry.key), YamlValue());
    std::vector<YamlEntry> lent;
    YamlMapping lent_at;  // identity -> index in `lent`
    std::uint64_t sources = 0;
    for (YamlValue& each : merged) {
        YamlMapping taken;  // identity -> which mapping of this merge key lent it
        auto take = [&](YamlMapping& source) {
            const std::uint64_t this_source = sources++;
            for (std::size_t i = 0; i < source.size(); ++i) {
                YamlValue id = key_identity(source.key_at(i));
                if (own.contains(id)) continue;
                std::optional<std::uint64_t> replaces;  // the index in `lent` this entry takes over
                if (const YamlValue* by = taken.find(id)) {
                    // Earlier mappings of the list win; but one mapping
                    // holding the key in two spellings reads, to a reader
                    // that ignores key tags, as the later of them.
                    if (by->as_uint() != this_source) continue;
                    replaces = lent_at.find(id)->as_uint();
                } else {
                    taken.insert(id, YamlValue(this_source));
                    // A later merge key wins over an earlier one.
                    if (const YamlValue* at = lent_at.find(id)) replaces = at->as_uint();
                }
                YamlEntry entry{source.key_at(i), std::move(source.value_at(i))};
                if (replaces) {
                    lent[*replaces] = std::move(entry);
                } else {
                    lent_at.insert(std::move(id), YamlValue(static_cast<std::uint64_t>(lent.size())));
                    lent.push_back(std::move(entry));
                }
            }
        };
        YamlValue& value = each.untagged();
        if (value.is_mapping()) {
            take(value.as_mapping());
        } else {
            for (auto& item : value.as_sequence()) take(item.untagged().as_mapping());
        }
    }
    for (auto& entry : lent) target.insert(std::move(entry.key), std::move(entry.value));
}

bool lend_merged_entries(YamlMapping& target, YamlValue&& merged) {
    if (unmergeable(merged)) return false;
    std::vector<YamlValue> one;
    one.push_back(std::move(merged));
    lend_merges(target, std::move(one));
    return true;
}

Status apply_merge_keys(YamlValue& value) {
    switch (value.kind()) {
        case YamlKind::Mapping:
            return apply_in_mapping(value.as_mapping());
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
