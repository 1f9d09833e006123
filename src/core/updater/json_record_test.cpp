#include "src/core/updater/json_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "libs/values/json.hpp"
#include "src/core/updater/cache.hpp"
#include "src/core/updater/manifest.hpp"
#include "src/core/updater/prefs.hpp"

namespace norvane::updater {
namespace {

using namespace std::string_literals;

// How each reader of the updater's JSON texts refuses a text, or "" when it reads.
using Reader = std::function<std::string(std::string_view)>;

template <class R>
std::string refusal(const R& read) {
    return read ? std::string() : read.error().render();
}

const std::pair<std::string_view, Reader> kReaders[] = {
    {"lines.json envelope", [](std::string_view t) { return refusal(read_envelope_document(t)); }},
    {"signed line list", [](std::string_view t) { return refusal(read_lines_payload(t)); }},
    {"signed manifest payload", [](std::string_view t) { return refusal(read_payload(t)); }},
    {"update cache metadata", [](std::string_view t) { return refusal(parse_update_cache_meta(t)); }},
};

// A text that is not one JSON value followed by white space only is refused
// by every reader with the JSON reader's own words and the place where
// reading stopped, columns counted from 1.
TEST(UpdaterRecordReading, DamagedTextsAreRefusedWhereReadingStopped) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {" \n\t", "EOF while parsing a value at line 2 column 2"},
        {"{", "EOF while parsing an object at line 1 column 2"},
        {R"({"payload":)", "EOF while parsing a value at line 1 column 12"},
        {R"({"payload":"cGF5)", "EOF while parsing a string at line 1 column 17"},
        {R"({"payload":"a","signature":"b")", "EOF while parsing an object at line 1 column 31"},
        {"[\"a\",\n\"b\"", "EOF while parsing a list at line 2 column 4"},
        {R"({"payload":tru)", "EOF while parsing a value at line 1 column 15"},
        // Nothing but white space may follow the value, a NUL byte included.
        {"{\"a\":1}\0{\"a\":2}"s, "trailing characters at line 1 column 8"},
        {"123\0"s, "trailing characters at line 1 column 4"},
        {"{}\n\0"s, "trailing characters at line 2 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[] []", "trailing characters at line 1 column 4"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // The general JSON reader refuses the text in the same words.
        auto general = values::parse_json_value(text);
        ASSERT_FALSE(general);
        EXPECT_EQ(general.error().render(), expected);
        for (const auto& [name, read] : kReaders) EXPECT_EQ(read(text), expected) << name;
    }
}

// A record written as an array with more values than it has fields: read
// from its own text it is refused with "trailing characters" where the first
// extra value begins; the envelope keeps its own text.
TEST(UpdaterRecordReading, TooLongArraysOfRecords) {
    const std::string payload_start =
        R"({"schema":1,"product":"norvane","kind":"desktop","channel":"stable","version":"2.6.0",)"
        R"("semver":"2.6.0","pub_date":"d","rollout":{"percent":150,"seed":""},)";
    struct Case {
        std::string_view record;
        Reader read;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Payload", kReaders[2].second,
         R"([1,"norvane","desktop","s","2","2","d","",[5,"s"],{},{},{},"extra"])",
         "trailing characters at line 1 column 60"},
        {"Rollout", kReaders[2].second, R"([1,"norvane","desktop","s","2","2","d","",[5,"s",7],{},{}])",
         "trailing characters at line 1 column 50"},
        {"FileRef", kReaders[2].second, payload_start + R"("files":{"k":["p",1,"ab","extra"]}})",
         "trailing characters at line 1 column 180"},
        {"FileRef on a later line", kReaders[2].second,
         payload_start + "\"files\":{\"k\":[\"p\",1,\"ab\" ,\n  \"extra\"]}}",
         "trailing characters at line 2 column 3"},
        {"UpdateLine of the signed list", kReaders[1].second,
         R"({"schema":1,"product":"p","issued":"i","lines":[["a","z","e","https://x",false,1]]})",
         "trailing characters at line 1 column 80"},
        {"UpdateLine stored in the preferences",
         [](std::string_view t) { return refusal(read_update_prefs_text(t)); },
         R"({"lines":[["a","z","e","b",true,"x"]]})", "trailing characters at line 1 column 33"},
        {"UpdateCacheMeta", kReaders[3].second, R"(["2.5.11","t","x"])",
         "trailing characters at line 1 column 15"},
        {"Envelope", kReaders[0].second, R"(["p","s","t"])",
         "invalid length 3, expected fewer elements in array at line 1 column 13"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.record << ": " << c.text;
}

}  // namespace
}  // namespace norvane::updater
