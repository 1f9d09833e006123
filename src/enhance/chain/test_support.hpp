#pragma once
// Small helpers of this folder's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "libs/values/yaml.hpp"

namespace norvane::chain::testing {

inline values::YamlMapping yaml(std::string_view text) {
    auto v = values::parse_yaml_value(text);
    EXPECT_TRUE(v && v->is_mapping()) << text;
    return v && v->is_mapping() ? std::move(v->as_mapping()) : values::YamlMapping();
}

inline std::string yaml_text(const values::YamlMapping& m) {
    auto t = values::write_yaml_mapping(m);
    return t ? *t : "<unwritable>";
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The text of a provider's "path" (or "" when it has none).
inline std::string provider_path(const values::YamlMapping& config, std::string_view section,
                                 std::string_view name) {
    const auto* s = config.find(section);
    if (s == nullptr || !s->is_mapping()) return "";
    const auto* p = s->as_mapping().find(name);
    if (p == nullptr || !p->is_mapping()) return "";
    const auto* path = p->as_mapping().find("path");
    return path != nullptr && path->is_string() ? path->as_string() : "";
}

}  // namespace norvane::chain::testing
