#include "libs/values/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace norvane::values {
namespace {

std::string nested_objects(int levels) {
    std::string s;
    for (int i = 1; i < levels; ++i) s += "{\"a\":";
    s += "{}";
    for (int i = 1; i < levels; ++i) s += "}";
    return s;
}

TEST(JsonText, ReadsIntoAnOrderedMappingWithExactNumberKinds) {
    auto m = parse_json_text_to_yaml_mapping(
        R"({"b":1,"a":[1.0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,)"
        R"(-9223372036854775809,1e2,"s",null,true],"n":{"x":{}}})");
    ASSERT_TRUE(m) << m.error().render();
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ(m->key_at(0), YamlValue("b"));
    EXPECT_EQ(m->key_at(1), YamlValue("a"));
    EXPECT_EQ(m->value_at(0), YamlValue(1));
    const auto& a = m->value_at(1).as_sequence();
    EXPECT_EQ(a[0], YamlValue(1.0));
    EXPECT_EQ(a[1].kind(), YamlKind::Float);
    EXPECT_TRUE(std::signbit(a[1].as_float()));
    EXPECT_EQ(a[2], YamlValue(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(a[3], YamlValue(18446744073709551616.0));
    EXPECT_EQ(a[4], YamlValue(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(a[5], YamlValue(-9223372036854775809.0));
    EXPECT_EQ(a[6], YamlValue(100.0));
    EXPECT_EQ(a[7], YamlValue("s"));
    EXPECT_EQ(a[8], YamlValue());
    EXPECT_EQ(a[9], YamlValue(true));
    EXPECT_TRUE(m->value_at(2).as_mapping().find("x")->is_mapping());
}

TEST(JsonText, NumbersTooSmallForADoubleReadAsZero) {
    for (const std::string& tiny : {std::string("1e-400"), "0." + std::string(400, '0') + "1"}) {
        auto m = parse_json_text_to_yaml_mapping("{\"a\":" + tiny + "}");
        ASSERT_TRUE(m) << m.error().render();
        EXPECT_EQ(m->value_at(0), YamlValue(0.0)) << tiny;
    }
}

TEST(JsonText, FailuresNameWhatAndWhere) {
    struct Case {
        std::string text;
        std::string error;
    };
    std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {" \n\t ", "EOF while parsing a value at line 2 column 3"},
        {"[1]", "invalid type: sequence, expected a YAML mapping at line 1 column 1"},
        {"null", "invalid type: null, expected a YAML mapping at line 1 column 1"},
        {"  \"s\"", "invalid type: string \"s\", expected a YAML mapping at line 1 column 3"},
        {"1.5", "invalid type: floating point `1.5`, expected a YAML mapping at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\"a\":1,\"a\":2}", "duplicate entry with key \"a\" at line 1 column 13"},
        {"{\"o\":{\"k\":1,\"k\":1}}", "duplicate entry with key \"k\" at line 1 column 18"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 6"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
        {"{\"a\":[1,", "EOF while parsing a value at line 1 column 9"},
        {"{\"a\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
        {"{\"a\":1e999}", "number out of range at line 1 column 6"},
        {"{\"a\":1" + std::string(400, '0') + "e-1}", "number out of range at line 1 column 6"},
        {"{\"a\":01}", "invalid number at line 1 column 7"},
        {"{\"a\":nul}", "expected ident at line 1 column 9"},
        {"{\"a\":\"x\ty\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
        {"{\"a\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 13"},
        {std::string("{\"a\":\"\xff\"}"), "invalid unicode code point at line 1 column 7"},
        {"{\"a\":[1,]}", "trailing comma at line 1 column 9"},
        {nested_objects(128), "recursion limit exceeded at line 1 column 636"},
    };
    for (const auto& c : cases) {
        auto m = parse_json_text_to_yaml_mapping(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().render(), c.error) << c.text;
    }
    EXPECT_TRUE(parse_json_text_to_yaml_mapping(nested_objects(127)));
    EXPECT_TRUE(parse_json_text_to_yaml_mapping(" {} \r\n"));
}

TEST(JsonValue, ReadingKeepsTheLaterOfRepeatedKeysAndSortsMembers) {
    auto v = parse_json_value(R"({"b":1,"a":2,"a":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json_value_to_text(*v), R"({"a":3,"b":1})");
    YamlValue y = json_value_to_yaml_value(*v);
    EXPECT_EQ(y.as_mapping().key_at(0), YamlValue("a"));
    EXPECT_EQ(y.as_mapping().value_at(0), YamlValue(3));
    auto bad = parse_json_value("[1,2");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "EOF while parsing a list at line 1 column 5");
}

TEST(JsonValue, OneAndOnePointZeroStayDifferent) {
    auto v = parse_json_value(R"([1, 1.0, -1, 0])");
    ASSERT_TRUE(v);
    const auto& a = *v;
    EXPECT_FALSE(json_values_equal(a[0], a[1]));
    EXPECT_TRUE(json_values_equal(a[0], JsonValue(1)));  // a signed 1 built in code is the same value
    EXPECT_EQ(json_value_to_yaml_value(a[1]), YamlValue(1.0));
    EXPECT_EQ(json_value_to_yaml_value(a[2]), YamlValue(std::int64_t{-1}));
    EXPECT_EQ(json_value_to_text(a), "[1,1.0,-1,0]");
    JsonValue clone = json_value_clone_value(a);
    EXPECT_TRUE(json_values_equal(clone, a));
}

TEST(JsonValue, BoundedIntegerReads) {
    struct Case {
        const char* json;
        const char* i32;  // value or failure text
        const char* u16;
    };
    std::vector<Case> cases = {
        {"65535", "65535", "65535"},
        {"65536", "65536", "invalid value: integer `65536`, expected u16"},
        {"-1", "-1", "invalid value: integer `-1`, expected u16"},
        {"2147483647", "2147483647", "invalid value: integer `2147483647`, expected u16"},
        {"2147483648", "invalid value: integer `2147483648`, expected i32",
         "invalid value: integer `2147483648`, expected u16"},
        {"-2147483648", "-2147483648", "invalid value: integer `-2147483648`, expected u16"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected i32",
         "invalid value: integer `-2147483649`, expected u16"},
        {"8080.0", "invalid type: floating point `8080.0`, expected i32",
         "invalid type: floating point `8080.0`, expected u16"},
        {"1.5", "invalid type: floating point `1.5`, expected i32",
         "invalid type: floating point `1.5`, expected u16"},
        {"\"8080\"", "invalid type: string \"8080\", expected i32",
         "invalid type: string \"8080\", expected u16"},
        {"null", "invalid type: null, expected i32", "invalid type: null, expected u16"},
        {"true", "invalid type: boolean `true`, expected i32", "invalid type: boolean `true`, expected u16"},
        {"[]", "invalid type: sequence, expected i32", "invalid type: sequence, expected u16"},
        {"{}", "invalid type: map, expected i32", "invalid type: map, expected u16"},
    };
    for (const auto& c : cases) {
        auto v = parse_json_value(c.json);
        ASSERT_TRUE(v) << c.json;
        auto i = json_value_read_i32(*v);
        EXPECT_EQ(i ? std::to_string(*i) : i.error().render(), c.i32) << c.json;
        auto u = json_value_read_u16(*v);
        EXPECT_EQ(u ? std::to_string(*u) : u.error().render(), c.u16) << c.json;
    }
}

TEST(JsonWrite, CompactTextWithTheJsonEscapes) {
    JsonValue v = JsonValue::object();
    v["z"] = std::string("q\"b\\s\b\t\n\f\r\x01\x1f\x7f é");
    v["a"] = std::numeric_limits<double>::infinity();
    v["m"] = JsonValue::array({0.1, 1e300, -0.0, std::uint64_t{18446744073709551615ULL}, std::int64_t{-5}});
    std::string out = "prefix:";
    write_json_value(out, v);
    EXPECT_EQ(out,
              "prefix:{\"a\":null,\"m\":[0.1,1e+300,-0.0,18446744073709551615,-5],"
              "\"z\":\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\"}");
    JsonValue bad = std::string("\xff");
    EXPECT_EQ(json_value_to_text(bad), "\"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace norvane::values
