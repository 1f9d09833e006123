// What the writer writes is read by the core as it meant: strings checked
// with a reader of the core's rules written apart from the program
// (libs/values/testing/core_reader.hpp).

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libs/values/scalar.hpp"
#include "libs/values/testing/core_reader.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::values {
namespace {

using testing::CoreKind;
using testing::CoreNode;
using testing::read_as_core;

std::string single_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out + "'";
}

// A profile that holds the text quoted: as a proxy's password, a list item
// and a key.
std::string profile_with(std::string_view s) {
    return "proxies:\n"
           "  - {name: p, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: " +
           single_quoted(s) + "}\nrules: [" + single_quoted(s) + "]\nhosts:\n  " + single_quoted(s) +
           ": 127.0.0.1\n";
}

// Through the program's reader and writer; the written text.
std::string through_the_writer(const std::string& profile) {
    auto read = parse_yaml_value(profile);
    EXPECT_TRUE(read) << profile << (read ? "" : read.error().render());
    if (!read) return {};
    auto written = write_yaml_value(*read);
    EXPECT_TRUE(written) << written.error().render();
    if (!written) return {};
    // And the program reads its own file back as it was.
    auto again = parse_yaml_value(*written);
    EXPECT_TRUE(again && *again == *read) << *written;
    return *written;
}

// The text came back as the same string, and not in a plain form another
// YAML reader takes for a boolean or a number.
::testing::AssertionResult same_string(const CoreNode* node, std::string_view s) {
    if (node == nullptr) return ::testing::AssertionFailure() << "missing";
    if (!node->is_string(s)) {
        return ::testing::AssertionFailure()
               << "read as " << core_kind_name(node->kind) << " [" << node->text << "]";
    }
    if (node->yaml11_form) return ::testing::AssertionFailure() << "written plain in a YAML 1.1 form";
    return ::testing::AssertionSuccess();
}

TEST(CoreReading, EveryExampleOfTheCoresReaderComesBackAsTheSameString) {
    struct Row {
        const char* text;
        CoreKind plain;  // what the core makes of it written plain
    };
    const Row rows[] = {
        // Words of the reader's table, and the YAML 1.1 booleans it keeps as text.
        {"true", CoreKind::Bool},
        {"True", CoreKind::Bool},
        {"TRUE", CoreKind::Bool},
        {"false", CoreKind::Bool},
        {"False", CoreKind::Bool},
        {"FALSE", CoreKind::Bool},
        {"~", CoreKind::Null},
        {"null", CoreKind::Null},
        {"Null", CoreKind::Null},
        {"NULL", CoreKind::Null},
        {"", CoreKind::Null},
        {"y", CoreKind::String},
        {"Y", CoreKind::String},
        {"yes", CoreKind::String},
        {"Yes", CoreKind::String},
        {"YES", CoreKind::String},
        {"n", CoreKind::String},
        {"N", CoreKind::String},
        {"no", CoreKind::String},
        {"No", CoreKind::String},
        {"NO", CoreKind::String},
        {"on", CoreKind::String},
        {"On", CoreKind::String},
        {"ON", CoreKind::String},
        {"off", CoreKind::String},
        {"Off", CoreKind::String},
        {"OFF", CoreKind::String},
        // The "." route.
        {".nan", CoreKind::Float},
        {".NaN", CoreKind::Float},
        {".NAN", CoreKind::Float},
        {".inf", CoreKind::Float},
        {".Inf", CoreKind::Float},
        {".INF", CoreKind::Float},
        {".5", CoreKind::Float},
        // Signs and digits: the table, time values, numbers with "_" removed,
        // the prefixed forms with a sign after the prefix.
        {"+.inf", CoreKind::Float},
        {"+.Inf", CoreKind::Float},
        {"+.INF", CoreKind::Float},
        {"-.inf", CoreKind::Float},
        {"-.Inf", CoreKind::Float},
        {"-.INF", CoreKind::Float},
        {"2024-01-01", CoreKind::Time},
        {"2001-12-14t21:59:43.10-05:00", CoreKind::Time},
        {"1_000", CoreKind::Int},
        {"1_000.", CoreKind::Float},
        {"0b+11", CoreKind::Int},
        {"0o-17", CoreKind::Int},
        {"0777", CoreKind::Int},
        {"1e3", CoreKind::Float},
        // Anything else.
        {"abc", CoreKind::String},
        {":", CoreKind::String},
        {"@x", CoreKind::String},
        // Text as a value, and as a key the core's merge key.
        {"<<", CoreKind::String},
        // Base-60 forms, kept as text by the core and quoted by its writer.
        {"1:20", CoreKind::String},
        {"190:20:30.15", CoreKind::String},
    };
    for (const Row& row : rows) {
        // The reader of the test agrees with the facts it was written from.
        EXPECT_EQ(testing::core_kind_of_plain(row.text), row.plain) << row.text;
        std::string written = through_the_writer(profile_with(row.text));
        CoreNode doc = read_as_core(written);
        ASSERT_EQ(doc.kind, CoreKind::Mapping) << written;
        const CoreNode* proxies = doc.find("proxies");
        ASSERT_TRUE(proxies && proxies->items.size() == 1) << written;
        EXPECT_TRUE(same_string(proxies->items[0].find("password"), row.text)) << row.text << "\n" << written;
        const CoreNode* rules = doc.find("rules");
        ASSERT_TRUE(rules && rules->items.size() == 1) << written;
        EXPECT_TRUE(same_string(&rules->items[0], row.text)) << row.text << "\n" << written;
        const CoreNode* hosts = doc.find("hosts");
        ASSERT_TRUE(hosts && hosts->keys.size() == 1) << written;
        EXPECT_TRUE(same_string(&hosts->keys[0], row.text)) << row.text << "\n" << written;
        EXPECT_FALSE(hosts->keys[0].merge_form) << row.text << "\n" << written;
    }
}

// Strings of the characters and words the core's routes turn on, drawn at
// random and made by changing the examples above, all in one profile.
TEST(CoreReading, GeneratedStringsComeBackAsTheSameString) {
    const std::vector<std::string> pieces = {
        "0",    "1",    "2",    "3",     "4",     "5",     "6",  "7",    "8",    "9",    "+",
        "-",    "_",    ".",    ":",     "-",     "e",     "x",  "o",    "b",    "t",    " ",
        "true", "True", "TRUE", "false", "False", "FALSE", "~",  "null", "Null", "NULL", ".nan",
        ".NaN", ".NAN", ".inf", ".Inf",  ".INF",  "y",     "Y",  "yes",  "Yes",  "YES",  "n",
        "N",    "no",   "No",   "NO",    "on",    "On",    "ON", "off",  "Off",  "OFF"};
    const std::vector<std::string> seeds = {"2024-01-01",
                                            "2001-12-14t21:59:43.10-05:00",
                                            "2001-12-14T21:59:43Z",
                                            "2001-12-14 21:59:43.10",
                                            "1_000",
                                            "1_000.",
                                            "0b+11",
                                            "0o-17",
                                            "-0b101",
                                            "0777",
                                            "1e3",
                                            ".5e-3",
                                            "+.inf",
                                            "0x1F",
                                            "1:20",
                                            "190:20:30.15",
                                            "9223372036854775808"};
    std::mt19937_64 random(78);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::vector<std::string> texts;
    constexpr std::size_t kCount = 120'000;
    texts.reserve(kCount);
    while (texts.size() < kCount) {
        std::string s;
        if (pick(5) < 3) {
            for (std::size_t k = 1 + pick(8); k > 0; --k) s += pieces[pick(pieces.size())];
        } else {
            s = seeds[pick(seeds.size())];
            for (std::size_t k = 1 + pick(3); k > 0; --k) {
                std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
                const std::string& piece = pieces[pick(15)];  // a digit, a sign, "_", "." or ":"
                switch (pick(3)) {
                    case 0:
                        s.insert(at, piece);
                        break;
                    case 1:
                        if (at < s.size()) s.erase(at, 1);
                        break;
                    default:
                        if (at < s.size()) s.replace(at, 1, piece);
                        break;
                }
            }
        }
        texts.push_back(std::move(s));
    }

    std::string profile = "proxies:\n";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        profile +=
            "  - {name: p" + std::to_string(i) + ", type: ss, password: " + single_quoted(texts[i]) + "}\n";
    }
    profile += "hosts:\n";
    std::set<std::string> keys(texts.begin(), texts.end());
    for (const auto& key : keys) profile += "  " + single_quoted(key) + ": k\n";

    std::string written = through_the_writer(profile);
    CoreNode doc = read_as_core(written);
    ASSERT_EQ(doc.kind, CoreKind::Mapping) << doc.text;
    const CoreNode* proxies = doc.find("proxies");
    ASSERT_TRUE(proxies && proxies->items.size() == texts.size());
    std::size_t read_as_other_plain = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(same_string(proxies->items[i].find("password"), texts[i])) << "[" << texts[i] << "]";
        if (testing::core_kind_of_plain(texts[i]) != CoreKind::String) ++read_as_other_plain;
    }
    const CoreNode* hosts = doc.find("hosts");
    ASSERT_TRUE(hosts && hosts->keys.size() == keys.size());
    for (const CoreNode& key : hosts->keys) {
        ASSERT_EQ(key.kind, CoreKind::String) << "[" << key.text << "]";
        ASSERT_FALSE(key.yaml11_form) << "[" << key.text << "]";
        ASSERT_TRUE(keys.contains(key.text)) << "[" << key.text << "]";
    }
    // The draw reaches the routes it is for: many of its strings are no text
    // to the core when written plain.
    EXPECT_GT(read_as_other_plain, kCount / 10);
}

// A document the writer wrote before these rules reads back as it did:
// the strings it left plain are strings to this reader still (and stay
// plain), those it quoted too.
TEST(CoreReading, DocumentsWrittenBeforeReadBackTheSame) {
    const std::string source = R"(quoted:
  - '2024-01-01'
  - '2001-12-14t21:59:43.10-05:00'
  - '2001-12-14 21:59:43.10'
  - '1_000.'
  - '0b+11'
  - '0o-17'
  - '1_000'
  - '0777'
  - '1e3'
  - 'yes'
  - '1:20'
  - '_1'
  - '0X1F'
  - '1.1.1.1'
  - 'null'
  - ''
  - '1e400'
  - '99999999999999999999'
plain:
  - 2024-01-01
  - 1_000.
  - 0o-17
  - 1_000
  - 0777
  - 1e3
  - yes
  - 1:20
  - 0X1F
  - 99999999999999999999
  - 0x10
  - ~
keys:
  '2024-01-01': quoted key
  2025-02-02: plain key
  'yes': q
  no: p
proxies:
  - {name: '1_000.', type: ss, server: 127.0.0.1, port: 0x20D4, password: '2024-01-01'}
tagged: [!x 'true', !x 5, !x abc, !x '2024-01-01']
)";
    // As the writer of the previous release wrote it.
    const std::string before = R"(quoted:
- 2024-01-01
- 2001-12-14t21:59:43.10-05:00
- 2001-12-14 21:59:43.10
- 1_000.
- 0b+11
- 0o-17
- '1_000'
- '0777'
- '1e3'
- 'yes'
- 1:20
- '_1'
- '0X1F'
- 1.1.1.1
- 'null'
- ''
- 1e400
- '99999999999999999999'
plain:
- 2024-01-01
- 1_000.
- 0o-17
- 1_000
- 0777
- 1000.0
- yes
- 1:20
- 0X1F
- 99999999999999999999
- 16
- null
keys:
  2024-01-01: quoted key
  2025-02-02: plain key
  'yes': q
  no: p
proxies:
- name: 1_000.
  type: ss
  server: 127.0.0.1
  port: 8404
  password: 2024-01-01
tagged:
- !x 'true'
- !x 5
- !x abc
- !x 2024-01-01
)";
    auto meant = parse_yaml_value(source);
    ASSERT_TRUE(meant) << meant.error().render();
    auto stored = parse_yaml_value(before);
    ASSERT_TRUE(stored) << stored.error().render();
    EXPECT_EQ(*stored, *meant);
    // Written again, each plain text stays as it stood and each string reads back the same.
    auto again = write_yaml_value(*stored);
    ASSERT_TRUE(again);
    EXPECT_EQ(*parse_yaml_value(*again), *meant) << *again;
    for (std::string_view plain : {"- 2024-01-01\n", "- 1_000.\n", "- 0o-17\n", "- yes\n", "- 1:20\n",
                                   "  no: p\n", "  2025-02-02: plain key\n"})
        EXPECT_NE(again->find(plain), std::string::npos) << plain << "\n" << *again;
}

// Under a tag the core does not resolve a scalar is its text as written, and
// a "!!binary" text is decoded from what was written: both reach the written
// file unchanged.
TEST(CoreReading, ScalarsUnderTagsTheCoreDoesNotResolveKeepTheirText) {
    struct Row {
        const char* written;  // after "k: "
        const char* tag;
        const char* text;
    };
    const Row rows[] = {
        {"!foo 0x10", "!foo", "0x10"},
        {"!foo 1e3", "!foo", "1e3"},
        {"!foo ~", "!foo", "~"},
        {"!foo TRUE", "!foo", "TRUE"},
        {"!foo 2024-01-01", "!foo", "2024-01-01"},
        {"!!set 0o17", "tag:yaml.org,2002:set", "0o17"},
        {"!<x> 1_000.", "x", "1_000."},
        {"!!binary Null", "tag:yaml.org,2002:binary", "Null"},
        {"!!binary 0o17", "tag:yaml.org,2002:binary", "0o17"},
        {"!foo '1:20'", "!foo", "1:20"},
        {"!foo", "!foo", ""},
    };
    for (const Row& row : rows) {
        std::string doc = std::string("k: ") + row.written + "\n";
        auto read = parse_yaml_value(doc);
        ASSERT_TRUE(read) << doc << read.error().render();
        EXPECT_EQ(*read->find("k"), YamlValue::tagged(row.tag, YamlValue(row.text))) << doc;
        auto written = write_yaml_value(*read);
        ASSERT_TRUE(written) << doc;
        CoreNode core = read_as_core(*written);
        const CoreNode* k = core.find("k");
        ASSERT_NE(k, nullptr) << *written;
        if (std::string_view(row.tag) == "tag:yaml.org,2002:binary") {
            auto bytes = testing::core_detail::decode_base64(row.text);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(k->kind, CoreKind::Bytes) << *written;
            EXPECT_EQ(k->text, *bytes) << *written;
            EXPECT_EQ(*written, doc) << "written as it was read";
        } else {
            EXPECT_TRUE(k->is_string(row.text)) << *written << core_kind_name(k->kind);
        }
        EXPECT_EQ(*parse_yaml_value(*written), *read) << *written;
    }
}

// A plain scalar under the non-specific tag "!" is resolved by the core as
// an untagged one, a quoted one is text; a "<<" key the source wrote as
// text stays a key, not a merge key: the written file holds for the core
// what the source held.
TEST(CoreReading, WhatTheSourceHeldForTheCoreTheWrittenFileHolds) {
    for (const char* source :
         {"k: ! 0x10\n", "k: ! true\n", "k: ! 1e3\n", "k: ! 2024-01-01\n", "k: !\n", "k: ! ~\n",
          "k: ! '0x10'\n", "k: [! 0o17, ! TRUE]\n", "k: {! 017: ! 1_000}\n", "? ! 8\n: v\n",
          "k: {'<<': {a: 1}}\n", "k: {!!str <<: {a: 1}}\n", "k: {\"<<\": v}\n"}) {
        CoreNode meant = read_as_core(source);
        ASSERT_NE(meant.kind, CoreKind::Refused) << source << meant.text;
        auto read = parse_yaml_value(source);
        ASSERT_TRUE(read) << source << read.error().render();
        auto written = write_yaml_value(*read);
        ASSERT_TRUE(written) << source;
        CoreNode core = read_as_core(*written);
        // Kinds, strings and merge keys alike, everywhere in the document.
        std::function<void(const CoreNode&, const CoreNode&)> same = [&](const CoreNode& a, const CoreNode& b) {
            ASSERT_EQ(core_kind_name(b.kind), std::string(core_kind_name(a.kind))) << source << *written;
            if (a.kind == CoreKind::String) EXPECT_EQ(b.text, a.text) << source << *written;
            ASSERT_EQ(b.items.size(), a.items.size()) << source << *written;
            ASSERT_EQ(b.keys.size(), a.keys.size()) << source << *written;
            for (std::size_t i = 0; i < a.keys.size(); ++i) {
                EXPECT_EQ(b.keys[i].merge_form, a.keys[i].merge_form) << source << *written;
                same(a.keys[i], b.keys[i]);
            }
            for (std::size_t i = 0; i < a.items.size(); ++i) same(a.items[i], b.items[i]);
        };
        same(meant, core);
    }
}

// The one decision, as the core's reader and its own writer draw it.
TEST(CoreReading, MayWritePlainOnlyWhatTheCoreReadsAsTheSameString) {
    struct Case {
        const char* text;
        bool plain;
    };
    for (Case c :
         {Case{"", false}, Case{"null", false}, Case{"Yes", false}, Case{"OFF", false}, Case{"0777", false},
          Case{"08", false}, Case{"1_000", false}, Case{"1_000.", false}, Case{"0X1F", false},
          Case{"0B11", false}, Case{"0b+11", false}, Case{"-0b11", false}, Case{"0o-17", false},
          Case{"+.5", false}, Case{".5_5", false}, Case{"2024-01-01", false}, Case{"2024-1-1", false},
          Case{"2024-02-29", false}, Case{"2001-12-14t21:59:43.10-05:00", false},
          Case{"2001-12-14T21:59:43,5Z", false}, Case{"2001-12-14   21:59:43", false}, Case{"1:20", false},
          Case{"-1_0:5:59.", false},
          // Text to the core.
          Case{"_1", true}, Case{"1.1.1.1", true}, Case{"name", true}, Case{"nullable", true},
          Case{"1a", true}, Case{"offline", true}, Case{"-", true}, Case{"0b", true}, Case{"0b+", true},
          Case{"-0b+1", true}, Case{"0B+11", true}, Case{"+0b+11", true}, Case{"2023-02-29", true},
          Case{"2024-13-01", true}, Case{"2024-01-01T10:00:00", true}, Case{"2024-01-01 10:00:00Z", true},
          Case{"20240-01-01", true}, Case{"2024-01-01T24:00:00Z", true}, Case{"1:60", true},
          Case{"1.2.3", true}, Case{".", true}, Case{"._", true}}) {
        EXPECT_EQ(may_write_plain(c.text), c.plain) << c.text;
        // Never plain where the core reads something else.
        if (c.plain) EXPECT_EQ(testing::core_kind_of_plain(c.text), CoreKind::String) << c.text;
    }
}

}  // namespace
}  // namespace norvane::values
