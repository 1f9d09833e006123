/*
 * Checks the field readers from YAML text through to the rendered result. read_field parses a
 * text, finds key `k`, applies one optional reader and turns value, unset state or failure into a
 * string; check runs that over a table. Further tests cover nesting and repetition limits, the
 * bare narrowing functions and a document without a root node.
 */
#include "libs/values/field_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "libs/values/json.hpp"

namespace norvane::values {
namespace {

// Reads the value of key "k" of a one-document text with `read` and renders
// the outcome: "unset", the value, or the failure text.
template <class F>
std::string read_field(const std::string& text, F read) {
    auto doc = YamlDocument::parse(text);
    // The `parse: ` prefix tells a failure of the parser from one of the reader, which the limit
    // tests rely on.
    if (!doc) return "parse: " + doc.error().render();
    YamlReader r(*doc);
    auto entries = r.enter_mapping(*r.root(), "a map");
    if (!entries) return entries.error().render();
    for (const auto& e : *entries) {
        auto key = r.key_text(*e.key);
        if (key && *key == "k") {
            auto v = read(r, e.value);
            if (!v) return v.error().render();
            if (!*v) return "unset";
            if constexpr (std::is_same_v<std::decay_t<decltype(**v)>, std::string>) {
                return "text " + **v;
            } else if constexpr (std::is_same_v<std::decay_t<decltype(**v)>, bool>) {
                return **v ? "true" : "false";
            } else if constexpr (std::is_same_v<std::decay_t<decltype(**v)>, std::vector<std::string>>) {
                std::string out = "list";
                for (const auto& s : **v) out += " [" + s + "]";
                return out;
            } else if constexpr (std::is_same_v<std::decay_t<decltype(**v)>, nlohmann::json>) {
                return "json " + json_value_to_text(**v);
            } else {
                // An 8-bit value is promoted to int here and prints as a number, not a character.
                // bool has its own branch above because it would print as 1 or 0.
                return std::to_string(**v);
            }
        }
    }
    return "no key";
}

struct Case {
    const char* value;  // written after "k:"
    const char* expected;
};

// The space after the colon belongs to the case's value, so an empty value gives the bare line
// `k:`. With one space the value starts in column 4, which is the column that most expected
// failures name.
void check(const char* reader_name, const std::vector<Case>& cases,
           const std::function<std::string(const std::string&)>& run) {
    for (const auto& c : cases) {
        EXPECT_EQ(run(std::string("k:") + c.value + "\n"), c.expected) << reader_name << " k:" << c.value;
    }
}

// `nULL` is not among the null spellings and reads as text. Quoting also decides: `!!null ''` is
// not a plain scalar and gives an empty string, whereas `!!null x` is plain and fails.
TEST(FieldRead, TextFields) {
    check("opt_string",
          {{"", "unset"},
           {" ~", "unset"},
           {" null", "unset"},
           {" Null", "unset"},
           {" NULL", "unset"},
           {" nULL", "text nULL"},
           {" ''", "text "},
           {" 'null'", "text null"},
           {" !!str null", "text null"},
           {" !!null ~", "unset"},
           {" !!null ''", "text "},
           {" !!null x", "invalid value: string \"x\", expected null at line 1 column 4"},
           {" 8080", "text 8080"},
           {" true", "text true"},
           {" 0x1F", "text 0x1F"},
           {" |\n  two\n  lines", "text two\nlines\n"},
           {" [a]", "invalid type: sequence, expected a string at line 1 column 4"},
           {" {a: 1}", "invalid type: map, expected a string at line 1 column 4"}},
          [](const std::string& t) { return read_field(t, yaml_read_opt_string); });
}

// `|-` strips the final newline, so that the block's text is exactly `true`. The block passes with
// the bool tag and fails without it; a plain scalar needs no tag.
TEST(FieldRead, BooleanFields) {
    check("opt_bool",
          {{"", "unset"},
           {" true", "true"},
           {" True", "true"},
           {" TRUE", "true"},
           {" False", "false"},
           {" nULL", "invalid type: string \"nULL\", expected a boolean at line 1 column 4"},
           {" \"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 4"},
           {" ''", "invalid type: string \"\", expected a boolean at line 1 column 4"},
           {" yes", "invalid type: string \"yes\", expected a boolean at line 1 column 4"},
           {" 1", "invalid type: integer `1`, expected a boolean at line 1 column 4"},
           {" !!bool true", "true"},
           {" !!bool |-\n  true", "true"},
           {" |-\n  true", "invalid type: string \"true\", expected a boolean at line 1 column 4"},
           {" [true]", "invalid type: sequence, expected a boolean at line 1 column 4"}},
          [](const std::string& t) { return read_field(t, yaml_read_opt_bool); });
}

// Two kinds of failure are kept apart: 300 parses as an integer and then misses the u8 range, so
// it is an invalid value, while `08`, `1.5` and `''` do not parse and are an invalid type.
TEST(FieldRead, IntegerFieldsParseAndNarrow) {
    check("opt_u8",
          {{" 255", "255"},
           {" 300", "invalid value: integer `300`, expected u8 at line 1 column 4"},
           {" 0xff", "255"},
           {" 08", "invalid type: string \"08\", expected u8 at line 1 column 4"},
           {" 0", "0"},
           {" 1.5", "invalid type: floating point `1.5`, expected u8 at line 1 column 4"},
           {" ''", "invalid type: string \"\", expected u8 at line 1 column 4"},
           {" ~", "unset"}},
          [](const std::string& t) { return read_field(t, yaml_read_opt_u8); });
    // -1 is an invalid type and not an invalid value, because the unsigned parser refuses it
    // before the range check. A sign is taken once and in front of the base prefix, and the prefix
    // is lower case.
    check("opt_u16",
          {{" -1", "invalid type: integer `-1`, expected u16 at line 1 column 4"},
           {" +8080", "8080"},
           {" 65536", "invalid value: integer `65536`, expected u16 at line 1 column 4"},
           {" 0o17", "15"},
           {" 0b11", "3"},
           {" 0X10", "invalid type: string \"0X10\", expected u16 at line 1 column 4"},
           {" 0x+1", "invalid type: string \"0x+1\", expected u16 at line 1 column 4"},
           {" ++1", "invalid type: string \"++1\", expected u16 at line 1 column 4"},
           {" '80'", "invalid type: string \"80\", expected u16 at line 1 column 4"},
           {" !!int |-\n  80", "80"}},
          [](const std::string& t) { return read_field(t, yaml_read_opt_u16); });
    check("opt_i16",
          {{" -0x10", "-16"},
           {" 40000", "invalid value: integer `40000`, expected i16 at line 1 column 4"},
           {" -32768", "-32768"},
           {" -0", "0"},
           {" -007", "invalid type: string \"-007\", expected i16 at line 1 column 4"},
           {" +-1", "invalid type: string \"+-1\", expected i16 at line 1 column 4"}},
          [](const std::string& t) { return read_field(t, yaml_read_opt_i16); });
    check("opt_i32",
          {{" -2147483648", "-2147483648"},
           {" 2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 4"}},
          [](const std::string& t) { return read_field(t, yaml_read_opt_i32); });
    // The first number is 2^64 - 1, the largest u64. One more does not fit an integer, so the
    // failure describes it as a floating point number.
    check("opt_u64",
          {{" 18446744073709551615", "18446744073709551615"},
           {" 18446744073709551616",
            "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 4"}},
          [](const std::string& t) { return read_field(t, yaml_read_opt_u64); });
}

// Items go through the required string reader and not an optional one, so `null` and `~` inside a
// list stay text.
TEST(FieldRead, TextLists) {
    check("opt_string_list",
          {{" [1, true, null, ~, '']", "list [1] [true] [null] [~] []"},
           {"\n- a\n- b", "list [a] [b]"},
           {" []", "list"},
           {"", "unset"},
           {" x", "invalid type: string \"x\", expected a sequence at line 1 column 4"},
           {" {a: 1}", "invalid type: map, expected a sequence at line 1 column 4"},
           {" [[a]]", "invalid type: sequence, expected a string at line 1 column 5"}},
          [](const std::string& t) { return read_field(t, yaml_read_opt_string_list); });
}

// Expected objects list `a` before `b` although the input has `b` first, since nlohmann::json
// keeps object keys sorted.
TEST(FieldRead, GeneralValues) {
    check("opt_json_value",
          {{" {b: 1, a: [true, 1.5, x, '2', -3, ~]}", R"(json {"a":[true,1.5,"x","2",-3,null],"b":1})"},
           {" {a: 1, a: 2}", R"(json {"a":2})"},
           {" {1: x}", R"(json {"1":"x"})"},
           {" .inf", "json null"},
           {"", "unset"}},
          [](const std::string& t) { return read_field(t, yaml_read_opt_json_value); });
}

TEST(FieldRead, AliasesReadAsTheirAnchoredNode) {
    const std::string text = "base: &b {x: 1}\nflag: &f true\nk: *b\n";
    EXPECT_EQ(read_field(text, yaml_read_opt_json_value), R"(json {"x":1})");
    EXPECT_EQ(read_field("n: &n ~\nk: *n\n", yaml_read_opt_string), "unset");
    EXPECT_EQ(read_field("f: &f True\nk: *f\n", yaml_read_opt_bool), "true");
}

TEST(FieldRead, BudgetsBoundTheRead) {
    // Together with the mapping around them, 127 sequences nest 128 collections deep and still
    // read.
    std::string deep = "k: ";
    for (int i = 0; i < 127; ++i) deep += "[";
    for (int i = 0; i < 127; ++i) deep += "]";
    EXPECT_EQ(read_field(deep + "\n", yaml_read_opt_json_value).rfind("json [", 0), 0u);
    std::string deeper = "k: ";
    for (int i = 0; i < 128; ++i) deeper += "[";
    for (int i = 0; i < 128; ++i) deeper += "]";
    // The 128th bracket stands in column 131, after the three characters of `k: `, and the parser
    // refuses it before the field reader is called.
    EXPECT_EQ(read_field(deeper + "\n", yaml_read_opt_json_value),
              "parse: recursion limit exceeded at line 1 column 131");

    // Nesting reached through aliases counts as well.
    std::string inner = "a: &a ";
    for (int i = 0; i < 100; ++i) inner += "[";
    for (int i = 0; i < 100; ++i) inner += "]";
    std::string through = inner + "\nk: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[*a]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n";
    // Parsing succeeds because neither value is too deep as written. The depth adds up when the
    // read follows `*a`, so the failure has no `parse: ` prefix.
    EXPECT_EQ(
        read_field(through, yaml_read_opt_json_value).rfind("recursion limit exceeded at line 1 column", 0),
        0u);

    // `a` holds 10 scalars and each of the eight keys `b` to `i` holds ten aliases of the one
    // before, so `k` stands for 10^9 scalars in a short text. Nesting stays shallow, which leaves
    // the repetition limit to stop the read.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    for (char c = 'b'; c <= 'i'; ++c) {
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
        bomb += "]\n";
        prev = c;
    }
    bomb += "k: *i\n";
    EXPECT_EQ(read_field(bomb, yaml_read_opt_json_value).rfind("repetition limit exceeded at line", 0), 0u);
}

// Called without a node, these failures end after the type name and give no position.
TEST(FieldRead, NarrowingChecksRanges) {
    EXPECT_EQ(*narrow_to_u8(255), 255);
    EXPECT_EQ(narrow_to_u8(256).error().render(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(*narrow_to_u16(65535), 65535);
    EXPECT_EQ(narrow_to_i16(-32769).error().render(), "invalid value: integer `-32769`, expected i16");
    EXPECT_EQ(*narrow_to_i32(-2147483648LL), -2147483648LL);
}

// An empty text and one with just a comment parse successfully but have no root, and the list
// reader takes that null pointer as an empty list.
TEST(FieldRead, EmptyDocumentHasNoNode) {
    for (const char* text : {"", "# only a comment\n"}) {
        auto doc = YamlDocument::parse(text);
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->root(), nullptr);
        YamlReader r(*doc);
        auto list = yaml_read_string_list(r, r.root());
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->empty());
    }
}

}  // namespace
}  // namespace norvane::values
