/*
 * Runs the reader over short texts and compares both the values and the exact failure wording with
 * its line and column. Most cases go through read_value, because it reaches the string, number and
 * container paths at once; others call the typed reads directly. A change to a message or to where
 * the cursor stands when an error is raised shows up here.
 */
#include "libs/controller/model/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace norvane::controller {
namespace {

// Gives an empty string when the text is one complete value, and the rendered failure otherwise.
// finish runs only after a successful read, so trailing text is reported just when the value
// itself was fine.
std::string read_value_error(std::string_view text) {
    JsonReader r(text);
    auto v = r.read_value();
    if (v) {
        auto done = r.finish();
        return done ? std::string() : done.error().render();
    }
    return v.error().render();
}

TEST(JsonReader, NumberKindsFollowTheLiteral) {
    struct Case {
        std::string_view text;
        values::JsonValue::value_t kind;
    };
    using K = values::JsonValue::value_t;
    // The cases sit on both sides of the 64-bit limits: one past either end turns the integer into
    // a float. Negative zero and whole numbers written with a point or an exponent are floats as
    // well.
    for (const Case& c :
         {Case{"0", K::number_unsigned}, Case{"18446744073709551615", K::number_unsigned},
          Case{"18446744073709551616", K::number_float}, Case{"-1", K::number_integer},
          Case{"-9223372036854775808", K::number_integer}, Case{"-9223372036854775809", K::number_float},
          Case{"-0", K::number_float}, Case{"1.0", K::number_float}, Case{"1e3", K::number_float}}) {
        JsonReader r(c.text);
        auto v = r.read_value();
        ASSERT_TRUE(v) << c.text << ": " << v.error().render();
        EXPECT_EQ(v->type(), c.kind) << c.text;
    }
}

// 10^399 written with a negative exponent: too large for a double all the same.
const std::string kHugeWithNegativeExponent = "1" + std::string(400, '0') + "e-1";

TEST(JsonReader, SyntaxErrorsNameTheProblemAndPosition) {
    struct Case {
        std::string_view text, error;
    };
    // The columns show which position each error uses. The bad escape is reported at the letter q,
    // the lone surrogate just behind its four digits, and a number out of range at its first
    // character. 1e400 and 10^399 both lie above the largest double, about 1.8e308.
    for (const Case& c : {
             Case{"", "EOF while parsing a value at line 1 column 1"},
             Case{"   ", "EOF while parsing a value at line 1 column 4"},
             Case{"x", "expected value at line 1 column 1"},
             Case{"{\"a\" 1}", "expected `:` at line 1 column 6"},
             Case{"{\"a\":1,}", "trailing comma at line 1 column 8"},
             Case{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
             Case{"{1:2}", "key must be a string at line 1 column 2"},
             Case{"[1,2", "EOF while parsing a list at line 1 column 5"},
             Case{"{\"a\":", "EOF while parsing a value at line 1 column 6"},
             Case{"\"abc", "EOF while parsing a string at line 1 column 5"},
             Case{"\"a\\qb\"", "invalid escape at line 1 column 4"},
             Case{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
             Case{"\"a\tb\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
             Case{"1e400", "number out of range at line 1 column 1"},
             Case{kHugeWithNegativeExponent, "number out of range at line 1 column 1"},
             Case{"{}\n x", "trailing characters at line 2 column 2"},
             Case{"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
         }) {
        EXPECT_EQ(read_value_error(c.text), c.error) << c.text;
    }
}

TEST(JsonReader, NumbersTooSmallForADoubleReadAsZero) {
    // The two texts stand for 10^-400 and 10^-401, far below the smallest positive double of about
    // 4.9e-324. One uses an exponent and the other a long fraction, so the result cannot depend on
    // the notation.
    for (const std::string& tiny : {std::string("1e-400"), "0." + std::string(400, '0') + "1"}) {
        JsonReader r(tiny);
        auto v = r.read_value();
        ASSERT_TRUE(v) << tiny << ": " << v.error().render();
        EXPECT_EQ(v->get<double>(), 0.0) << tiny;
    }
}

TEST(JsonReader, StringsResolveEscapesAndKeepUtf8) {
    JsonReader r(R"("\u003cp\u003e \"q\" \\ \ud83d\ude80 香港")");
    auto v = r.read_string();
    ASSERT_TRUE(v) << v.error().render();
    // The surrogate pair joins into the single code point 0x1F680, whose UTF-8 form is the four
    // bytes given here; the unescaped characters pass through as they are.
    EXPECT_EQ(*v, "<p> \"q\" \\ \xF0\x9F\x9A\x80 香港");
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so the read must fail
    // instead of copying the bytes.
    JsonReader bad("\"\xC3\x28\"");
    EXPECT_FALSE(bad.read_string());
}

TEST(JsonReader, NestingStopsAt128Levels) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(read_value_error(nested(127)), "");
    // Column 128 is the last opening bracket, which shows that the limit is raised before that
    // bracket is consumed.
    EXPECT_EQ(read_value_error(nested(128)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, TypedReadsDescribeWhatTheyFound) {
    struct Case {
        std::string_view text, error;
    };
    // "invalid value" appears only for -1, an integer that is out of range; the other cases are of
    // a different type. The numbers are shown by value and not as written, so 1e3 is told as
    // 1000.0.
    for (const Case& c : {
             Case{"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 1"},
             Case{"-1", "invalid value: integer `-1`, expected u64 at line 1 column 1"},
             Case{"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 1"},
             Case{"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 1"},
             Case{"18446744073709551616",
                  "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 1"},
             Case{"null", "invalid type: null, expected u64 at line 1 column 1"},
             Case{"[1]", "invalid type: sequence, expected u64 at line 1 column 1"},
             Case{"{}", "invalid type: map, expected u64 at line 1 column 1"},
             Case{"true", "invalid type: boolean `true`, expected u64 at line 1 column 1"},
         }) {
        JsonReader r(c.text);
        // With the largest possible max no unsigned literal is out of range, so the refusals come
        // from the kind or the sign.
        auto v = r.read_unsigned(UINT64_MAX, "u64");
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().render(), c.error) << c.text;
    }
}

TEST(JsonReader, SecretStringsStayOutOfMessages) {
    JsonReader r(R"("user:hunter2")");
    // begin_array leaves secret at its default, so the message repeats the string. This first half
    // proves that the search below would find the text if it were there.
    auto v = r.begin_array("a sequence");
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().render().find("hunter2"), std::string::npos);
    JsonReader secret(R"("user:hunter2")");
    auto w = secret.invalid_type("a sequence", true);
    EXPECT_EQ(w.render().find("hunter2"), std::string::npos) << w.render();
}

}  // namespace
}  // namespace norvane::controller
