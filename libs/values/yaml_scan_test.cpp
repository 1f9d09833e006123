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

// A key repeated at the top level fails here exactly as the full read does;
// keys that only look alike, and repeats further down, are the full read's
// business only when it refuses them too.
TEST(YamlTopLevelKeys, RefusesATopLevelKeyTheFullReadRefuses) {
    struct Case {
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {"proxies: []\nrules: []\nproxies: [a]\n", true},
        {"proxies: []\n'proxies': []\n", true},
        {"1: a\n!!int 1: b\n", true},
        {"a: {proxies: 1}\nproxies: []\n", false},
        {"a: [{k: 1}, {k: 2}]\n", false},
        {"1: a\n'1': b\n", false},
        {"true: a\n'true': b\n", false},
    };
    for (const auto& c : cases) {
        auto scanned = yaml_top_level_keys(c.text);
        auto full = parse_yaml_value(c.text);
        EXPECT_EQ(!scanned, c.refused) << c.text;
        EXPECT_EQ(!full, c.refused) << c.text;
        if (!scanned && !full) EXPECT_EQ(scanned.error().render(), full.error().render()) << c.text;
    }
    EXPECT_EQ(yaml_top_level_keys("proxies: []\nrules: []\nproxies: [a]\n").error().render(),
              "duplicate entry with key \"proxies\" at line 3 column 1");
}

}  // namespace
}  // namespace norvane::values
