/*
 * Compares the JSON text and the JSON value made from small YAML inputs, including keys that must
 * be refused and keys that end up with the same name.
 */
#include "src/enhance/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

TEST(WriteMappingJson, CompactInMappingOrder) {
    struct Case {
        const char* yaml;
        const char* json;
    };
    // `!!str 7` is a standard tag that resolves to the string "7", so it gives no tag object,
    // unlike `!custom`.
    const Case cases[] = {
        {"b: 1\na: [true, null, -2, 1.5]", R"({"b":1,"a":[true,null,-2,1.5]})"},
        {"s: \"q\\\"\\\\\\n\\t\\u0001\"", R"({"s":"q\"\\\n\t\u0001"})"},
        {"f: 1.0\ng: .inf", R"({"f":1.0,"g":null})"},
        {"true: 1\n5: 2\n-3: 4\n2.5: 5", R"({"true":1,"5":2,"-3":4,"2.5":5})"},
        {"t: !custom [1]\nu: !!str 7", R"({"t":{"!custom":[1]},"u":"7"})"},
        {"x: 日本", R"({"x":"日本"})"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(write_mapping_json(out, ym(c.yaml))) << c.yaml;
        EXPECT_EQ(out, c.json) << c.yaml;
    }
}

TEST(WriteMappingJson, KeysThatCannotBeNames) {
    // Shared by the failing calls below, each of which may leave partial text in it, so only the
    // errors are checked.
    std::string out;
    auto seq_key = write_mapping_json(out, ym("a: {? [1] : x}"));
    ASSERT_FALSE(seq_key);
    EXPECT_EQ(seq_key.error().render(), "key must be a string");
    auto inf_key = write_mapping_json(out, ym(".inf: 1"));
    ASSERT_FALSE(inf_key);
    EXPECT_EQ(inf_key.error().render(), "float key must be finite");
    EXPECT_FALSE(write_mapping_json(out, ym("~: 1")));
}

TEST(YamlToJsonValue, MembersByNameLaterDuplicateWins) {
    // The integer key 1 and the string key "1" get the same name, and the later "y" is kept. "b"
    // precedes "a" in the input to show the sorting.
    auto j = yaml_to_json_value(yv("b: 1\na: 2\n1: x\n\"1\": y"));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->dump(), R"({"1":"y","a":2,"b":1})");
}

}  // namespace
}  // namespace norvane::enhance
