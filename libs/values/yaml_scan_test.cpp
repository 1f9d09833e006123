#include <gtest/gtest.h>

#include "libs/values/yaml.hpp"

namespace norvane::values {
namespace {

TEST(YamlTopLevelKeys, ReadsOnlyTheRootMappingsKeys) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> keys;  // nothing: a failure
    };
    std::vector<Case> cases{
        {"proxies:\n  - {name: a, proxies: x}\nrules: []\n", std::vector<std::string>{"proxies", "rules"}},
        {"a: {b: 1, c: [d, {e: f}]}\ng: &x 1\nh: *x\n", std::vector<std::string>{"a", "g", "h"}},
        {"? [complex]\n: 1\nafter: 2\n", std::vector<std::string>{"after"}},
        {"{}", std::vector<std::string>{}},
        {"- a\n- b\n", std::nullopt},
        {"just text", std::nullopt},
        {"", std::nullopt},
        {"a: 1\n---\nb: 2\n", std::nullopt},
        {"a: [1, 2\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto keys = yaml_top_level_keys(c.text);
        if (c.keys) {
            ASSERT_TRUE(keys) << c.text << ": " << keys.error().render();
            EXPECT_EQ(*keys, *c.keys) << c.text;
        } else {
            EXPECT_FALSE(keys) << c.text;
        }
    }
    EXPECT_EQ(yaml_top_level_keys("- a\n").error().message(), "invalid type: expected a mapping");
}

}  // namespace
}  // namespace norvane::values
