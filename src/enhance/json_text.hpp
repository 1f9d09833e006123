#pragma once
// YAML values as JSON: the compact text a script receives (members in mapping
// order) and the JSON value the DNS fingerprint hashes (members by name).
//
// Mapping keys become member names: strings as they are, booleans "true" or
// "false", integers their digits, finite floats their number text; any other
// key fails with "key must be a string" ("float key must be finite" for an
// infinite or NaN float). A tagged value becomes {"!tag": value}. Floats that
// are not finite are written as null.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"

namespace norvane::enhance {

// Appends compact JSON of the mapping, members in mapping order.
Status write_mapping_json(std::string& out, const values::YamlMapping& mapping);

// A JSON value whose objects order their members by name; a name given twice
// keeps the later value.
Result<nlohmann::json> yaml_to_json_value(const values::YamlValue& value);

}  // namespace norvane::enhance
