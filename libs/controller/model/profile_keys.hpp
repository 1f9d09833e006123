#pragma once
// Key recognition for the YAML readers of two profile records: the saved node
// choice (name, now) and the subscription usage (upload, download, total,
// expire). Keys are matched exactly, letter case included.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/values/yaml_node.hpp"

namespace norvane::controller {

enum class PrfSelectedField : std::uint8_t { Name, Now };
enum class PrfExtraField : std::uint8_t { Upload, Download, Total, Expire };

// The index in `keys` of the key's text, or nothing when the key names no
// field. An alias key reads as its anchored node; a key that is not a scalar
// fails with the invalid-type failure expecting "field identifier".
Result<std::optional<std::size_t>> match_yaml_field_key(values::YamlReader& reader,
                                                        const values::YamlNode& key,
                                                        std::span<const std::string_view> keys);

Result<std::optional<PrfSelectedField>> match_prf_selected_key(values::YamlReader& reader,
                                                               const values::YamlNode& key);
Result<std::optional<PrfExtraField>> match_prf_extra_key(values::YamlReader& reader,
                                                         const values::YamlNode& key);

}  // namespace norvane::controller
