#include "src/core/updater/prefs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvane::updater {
namespace {

// A refusal names the place of the value it concerns (the end of that value,
// or of the key given twice), not the end of the file, and a field given
// twice is refused, in the lines as at the top.
TEST(UpdatePrefsReading, RefusalsEndWithThePlaceOfTheValue) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"a member on line 3", "{\n  \"device_id\": \"d\",\n  \"line\": 5,\n  \"lines\": null\n}",
         "invalid type: integer `5`, expected a string at line 3 column 11"},
        {"a sequence for a text", "{\"line\": [1, 2],\n\"device_id\": null}",
         "invalid type: sequence, expected a string at line 1 column 15"},
        {"columns count characters", R"({"line": "über", "device_id": false})",
         "invalid type: boolean `false`, expected a string at line 1 column 35"},
        {"the array form", R"(["auto", 3])",
         "invalid type: integer `3`, expected a string at line 1 column 10"},
        {"a field given twice", "{\"line\": \"auto\",\n \"line\": \"smart\"}",
         "duplicate field `line` at line 2 column 7"},
        {"lines that are no list", R"({"lines": "all", "line": "auto"})",
         "invalid type: string \"all\", expected a sequence at line 1 column 15"},
        {"a line field given twice",
         "{\"lines\": [\n  {\"id\": \"a\", \"name_zh\": \"z\", \"id\": \"b\", \"name_en\": \"e\", \"base\": "
         "\"https://x.y.z\"}\n]}",
         "duplicate field `id` at line 2 column 34"},
        {"a line without its base",
         "{\"lines\": [\n  {\"id\": \"a\", \"name_zh\": \"z\", \"name_en\": \"e\", \"base\": "
         "\"https://x.y.z\"},\n"
         "  {\"id\": \"b\", \"name_zh\": \"z\", \"name_en\": \"e\"}\n]}",
         "missing field `base` at line 3 column 45"},
        {"a text for the random label",
         R"({"lines": [{"id": "a", "name_zh": "z", "name_en": "e", "base": "b", "rand_label": "yes"}]})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 87"},
        {"a short line array", R"({"lines": [["a", "z", "e"]]})",
         "invalid length 3, expected struct UpdateLine with 5 elements at line 1 column 26"},
        {"a number among the lines",
         R"({"lines": [{"id": "a", "name_zh": "z", "name_en": "e", "base": "b"}, 7]})",
         "invalid type: integer `7`, expected struct UpdateLine at line 1 column 70"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_update_prefs_text(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().render(), c.error);
        // The program ignores such a file as a whole.
        EXPECT_EQ(parse_update_prefs(c.text), UpdatePrefs{});
    }
}

// Only the record's own fields are refused when repeated: other members are
// ignored whatever they hold.
TEST(UpdatePrefsReading, RepeatedMembersOutsideTheRecordAreIgnored) {
    const std::string texts[] = {
        R"({"x": 1, "x": 2, "line": "smart"})",
        R"({"extra": {"a": 1, "a": 2}, "line": "smart"})",
        R"({"line": "smart", "lines": [{"id": "a", "name_zh": "z", "name_en": "e", "base": "b", "k": 1, "k": 2}]})",
    };
    for (const auto& text : texts) {
        auto read = read_update_prefs_text(text);
        ASSERT_TRUE(read) << text << ": " << read.error().render();
        EXPECT_EQ(read->line, "smart") << text;
    }
}

}  // namespace
}  // namespace norvane::updater
