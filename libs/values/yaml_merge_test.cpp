#include <gtest/gtest.h>

#include "libs/values/yaml.hpp"

namespace norvane::values {
namespace {

YamlValue parse_ok(std::string_view text) {
    auto v = parse_yaml_value(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().render());
    return v ? std::move(*v) : YamlValue();
}

// As YAML text, so that a failure shows the value (and its key order).
std::string text(const YamlValue& v) {
    auto t = write_yaml_value(v);
    return t ? *t : "<unwritable>";
}

// Keys written in the mapping win over merged ones, earlier merged mappings
// over later ones, whatever tag a key carries: a reader that ignores key tags
// sees one key there.
TEST(YamlMergeKeys, AMergedKeyNeverReplacesOneThatReadsTheSame) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a tagged merged key under a plain one", "m: {path: own, <<: {!x path: lent, b: 1}}\n",
         "m: {path: own, b: 1}\n"},
        {"a plain merged key under a tagged one", "m: {!x path: own, <<: {path: lent}}\n",
         "m: {!x path: own}\n"},
        {"a binary merged key under a plain one", "m: {path: own, <<: {!!binary cGF0aA==: lent}}\n",
         "m: {path: own}\n"},
        {"earlier mappings of a list win across spellings", "m: {<<: [{!x a: 1}, {a: 2, b: 3}]}\n",
         "m: {!x a: 1, b: 3}\n"},
        {"a tagged mapping merges", "m: {a: 1, <<: !t {a: 2, b: 2}}\n", "m: {a: 1, b: 2}\n"},
        {"a tagged list of tagged mappings merges", "m: {<<: !l [!t {b: 2}, {b: 3, c: 3}]}\n",
         "m: {b: 2, c: 3}\n"},
    };
    for (const auto& c : cases) {
        YamlValue v = parse_ok(c.in);
        auto s = apply_merge_keys(v);
        ASSERT_TRUE(s) << c.name << ": " << s.error().render();
        EXPECT_EQ(text(v), text(parse_ok(c.out))) << c.name;
    }
}

TEST(YamlMergeKeys, EverySpellingOfTheMergeKeyReadsAsOne) {
    struct Case {
        const char* key;
        bool merge;
    };
    const Case cases[] = {
        {"<<", true},
        {"'<<'", true},
        {"!x <<", true},
        {"!!merge <<", true},
        {"!!binary PDw=", true},
        {"!!str <<", true},
        {"<<<", false},
        {"!!binary PDw9", false},
        {"!!merge a", false},
        {"!!binary /w==", false},
        {"1", false},
    };
    for (const auto& c : cases) {
        YamlValue m = parse_ok(std::string("{") + c.key + ": 1}");
        ASSERT_TRUE(m.is_mapping()) << c.key;
        EXPECT_EQ(is_merge_key(m.as_mapping().key_at(0)), c.merge) << c.key;
    }
}

TEST(YamlMergeKeys, LendingTakesMappingsAndListsOfMappingsOnly) {
    struct Case {
        const char* merged;
        bool lent;
        const char* out;
    };
    const Case cases[] = {
        {"{a: 2, c: 3}", true, "{a: 1, c: 3}"},
        {"[{c: 3}, {c: 4, d: 4}]", true, "{a: 1, c: 3, d: 4}"},
        {"!t {c: 3}", true, "{a: 1, c: 3}"},
        {"[]", true, "{a: 1}"},
        {"5", false, "{a: 1}"},
        {"[{c: 3}, x]", false, "{a: 1}"},
        {"~", false, "{a: 1}"},
        // Merge keys inside are left for the caller to resolve.
        {"{<<: {c: 3}}", true, "{a: 1, <<: {c: 3}}"},
    };
    for (const auto& c : cases) {
        YamlMapping target = parse_ok("{a: 1}").as_mapping();
        EXPECT_EQ(lend_merged_entries(target, parse_ok(c.merged)), c.lent) << c.merged;
        EXPECT_EQ(text(YamlValue(target)), text(parse_ok(c.out))) << c.merged;
    }
}

}  // namespace
}  // namespace norvane::values
