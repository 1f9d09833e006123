#pragma once
// Merging a Merge item into the working configuration, the case of top-level
// keys, and the fixed key order of the runtime configuration.

#include <string_view>

#include "libs/values/value.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlValue;

// Merges a Merge item's mapping (its keys lower-cased first) into `config`:
// new keys are appended; "dns" mappings merge one level deep; "hosts" is
// replaced whole; every other key merges with deep_merge_value.
YamlMapping merge_into_config(const YamlMapping& merge, YamlMapping config);

// Mappings merge entry by entry (recursively, keys compared exactly); in every
// other case the target is replaced by the source. Sequences never concatenate.
void deep_merge_value(YamlValue& target, YamlValue source);

// A plain string with the letters A-Z lowered; other bytes stay.
YamlValue to_ascii_lowercase_key(std::string_view text);

// The top-level entries under lower-cased keys. Keys that are not text (a
// tagged string counts as text) are dropped with their values; when two keys
// lower-case alike the later value replaces the earlier one in its place.
// Nested keys keep their case.
YamlMapping lowercase_keys_cloned(const YamlMapping& mapping);
YamlMapping lowercase_keys(YamlMapping mapping);

// The runtime key order: the head keys in their fixed order, then every other
// text key, then the tail keys in their fixed order. Keys that are not text
// are dropped.
YamlMapping order_runtime_config_keys(YamlMapping config);

// The text of a key when it is a string, looking through tags; else nullptr.
const std::string* key_text(const YamlValue& key);

}  // namespace norvane::enhance
