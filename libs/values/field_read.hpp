#pragma once
// The value readers every YAML record reader uses for its fields. Each takes
// the reader and the field's value node (nullptr: no node) and yields the
// value or a failure carrying the node's position.
//
// Optional fields: no node, and a plain untagged scalar whose text is empty,
// "~", "null", "Null" or "NULL", leave the field unset; a plain scalar under
// the null tag must be one of the last four; any other node is read by the
// value reader. Aliases read as the node their anchor marks.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/values/yaml_node.hpp"

namespace norvane::values {

// Required values.
Result<std::string> yaml_read_string_value(YamlReader& r, const YamlNode& node);
Result<std::string> yaml_read_plain_string_value(YamlReader& r, const YamlNode& node);
// A sequence of scalars; an empty plain scalar or no node is an empty list.
Result<std::vector<std::string>> yaml_read_string_list(YamlReader& r, const YamlNode* node);
Result<bool> yaml_read_bool_value(YamlReader& r, const YamlNode& node);
Result<std::uint8_t> yaml_read_u8_value(YamlReader& r, const YamlNode& node);
Result<std::uint16_t> yaml_read_u16_value(YamlReader& r, const YamlNode& node);
Result<std::int16_t> yaml_read_i16_value(YamlReader& r, const YamlNode& node);
Result<std::int32_t> yaml_read_i32_value(YamlReader& r, const YamlNode& node);
Result<std::uint64_t> yaml_read_u64_value(YamlReader& r, const YamlNode& node);
Result<std::uint64_t> yaml_read_usize_value(YamlReader& r, const YamlNode& node);
// Any node as a general value (plain scalars by the core schema, mappings as
// objects whose keys are text; a repeated key keeps the later value).
Result<nlohmann::json> yaml_read_json_value(YamlReader& r, const YamlNode& node);

// Range checks: the narrowed value or "invalid value: integer `N`, expected u8".
Result<std::uint8_t> narrow_to_u8(std::uint64_t v);
Result<std::uint16_t> narrow_to_u16(std::uint64_t v);
Result<std::int16_t> narrow_to_i16(std::int64_t v);
Result<std::int32_t> narrow_to_i32(std::int64_t v);

// The null rule: true when the (alias-resolved) node leaves an optional field
// unset. `node` becomes the resolved node.
Result<bool> yaml_node_is_unset(YamlReader& r, const YamlNode*& node);

// Optional field with any value reader: yaml_read_opt(r, node, yaml_read_bool_value).
template <class F>
auto yaml_read_opt(YamlReader& r, const YamlNode* node, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, YamlReader&, const YamlNode&>::value_type>> {
    using T = typename std::invoke_result_t<F, YamlReader&, const YamlNode&>::value_type;
    auto unset = yaml_node_is_unset(r, node);
    if (!unset) return fail(std::move(unset.error()));
    if (*unset) return std::optional<T>();
    auto v = std::forward<F>(read)(r, *node);
    if (!v) return fail(std::move(v.error()));
    return std::optional<T>(std::move(*v));
}

Result<std::optional<std::string>> yaml_read_opt_string(YamlReader& r, const YamlNode* node);
Result<std::optional<std::string>> yaml_read_opt_plain_string(YamlReader& r, const YamlNode* node);
Result<std::optional<std::vector<std::string>>> yaml_read_opt_string_list(YamlReader& r,
                                                                          const YamlNode* node);
Result<std::optional<nlohmann::json>> yaml_read_opt_json_value(YamlReader& r, const YamlNode* node);
Result<std::optional<bool>> yaml_read_opt_bool(YamlReader& r, const YamlNode* node);
Result<std::optional<std::uint8_t>> yaml_read_opt_u8(YamlReader& r, const YamlNode* node);
Result<std::optional<std::uint16_t>> yaml_read_opt_u16(YamlReader& r, const YamlNode* node);
Result<std::optional<std::int16_t>> yaml_read_opt_i16(YamlReader& r, const YamlNode* node);
Result<std::optional<std::int32_t>> yaml_read_opt_i32(YamlReader& r, const YamlNode* node);
Result<std::optional<std::uint64_t>> yaml_read_opt_u64(YamlReader& r, const YamlNode* node);
Result<std::optional<std::uint64_t>> yaml_read_opt_usize(YamlReader& r, const YamlNode* node);

}  // namespace norvane::values
