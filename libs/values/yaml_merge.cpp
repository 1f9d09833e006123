// Merge keys ("<<"): a mapping or a sequence of mappings under "<<" lends its
// entries to the mapping that holds it, without replacing keys it has.

#include <fmt/format.h>

#include "libs/values/yaml.hpp"

namespace norvane::values {

namespace {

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

void merge_from(YamlMapping& target, YamlMapping&& source) {
    for (std::size_t i = 0; i < source.size(); ++i) {
        const YamlValue& key = source.key_at(i);
        if (!target.contains(key)) target.insert(key, std::move(source.value_at(i)));
    }
}

Status merge_mapping(YamlMapping& map) {
    if (auto merged = map.remove(std::string_view("<<"))) {
        // The lent mappings may hold merge keys of their own.
        if (auto s = apply_merge_keys(*merged); !s) return s;
        if (merged->is_mapping()) {
            merge_from(map, std::move(merged->as_mapping()));
        } else if (merged->is_sequence()) {
            for (auto& item : merged->as_sequence()) {
                if (!item.is_mapping()) {
                    return fail(
                        fmt::format("expected a mapping for merging, but found {}", found_kind(item)));
                }
                merge_from(map, std::move(item.as_mapping()));
            }
        } else {
            return fail(fmt::format("expected a mapping or list of mappings for merging, but found {}",
                                    found_kind(*merged)));
        }
    }
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (auto s = apply_merge_keys(map.value_at(i)); !s) return s;
    }
    return {};
}

}  // namespace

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
