#pragma once
// Free-form JSON values as they cross the command bridge, and their
// conversions. A JsonValue is nlohmann's json: objects keep their members in
// ascending byte order of the keys; numbers are unsigned (0 or more), signed
// (below 0) or float, and 1 and 1.0 stay different values. Include
// <nlohmann/json.hpp> where the value itself is built or inspected.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"

namespace norvane::values {

using JsonValue = nlohmann::json;

// An equal, independent copy.
JsonValue json_value_clone_value(const JsonValue& value);

// Same kinds and values; unlike nlohmann's ==, 1 and 1.0 differ.
bool json_values_equal(const JsonValue& a, const JsonValue& b);

// JSON value to YAML value; objects become mappings in their (sorted) key order.
YamlValue json_value_to_yaml_value(const JsonValue& value);

// Reads JSON text into a JsonValue: a key repeated in one object keeps its
// later value; nesting is limited to 127 levels. Failures are the reader's
// message and " at line L column C".
Result<JsonValue> parse_json_value(std::string_view text);

// Reads JSON text that must hold one object into a YAML mapping, keys in text
// order; a repeated key fails with "duplicate entry with key ...".
Result<YamlMapping> parse_json_text_to_yaml_mapping(std::string_view text);

// Bounded integer reads of the record readers (messages without position).
Result<std::int32_t> json_value_read_i32(const JsonValue& value);
Result<std::uint16_t> json_value_read_u16(const JsonValue& value);

// Appends compact JSON (no whitespace) to `out`; never fails. A float that is
// not finite is written as null; text that is not UTF-8 gets U+FFFD.
void write_json_value(std::string& out, const JsonValue& value);
std::string json_value_to_text(const JsonValue& value);

// What a JSON value is, as failure texts tell it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);

}  // namespace norvane::values
