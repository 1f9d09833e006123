#pragma once
// Test aids: mappings from YAML text, and mappings as YAML text so that
// comparisons see key order.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "libs/values/value.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::enhance::testing {

inline values::YamlValue yv(std::string_view text) {
    auto v = values::parse_yaml_value(text);
    EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().render());
    return v ? std::move(*v) : values::YamlValue();
}

inline values::YamlMapping ym(std::string_view text) {
    values::YamlValue v = yv(text);
    if (v.is_null()) return values::YamlMapping();
    EXPECT_TRUE(v.is_mapping()) << text;
    return v.is_mapping() ? std::move(v.as_mapping()) : values::YamlMapping();
}

inline std::string dump(const values::YamlMapping& m) {
    auto text = values::write_yaml_mapping(m);
    return text ? *text : "<unwritable>";
}

// The same text as `expected` parsed and written again.
inline std::string normal(std::string_view expected) {
    return dump(ym(expected));
}

inline std::vector<std::string> keys_of(const values::YamlMapping& m) {
    std::vector<std::string> keys;
    for (const auto& e : m) keys.push_back(e.key.is_string() ? e.key.as_string() : "<non-string>");
    return keys;
}

}  // namespace norvane::enhance::testing
