/*
 * Feeds YAML text to read_seq_map_yaml and checks either the lists that come back or the start of
 * the rendered error. Accepted texts are paired with a callback that inspects the SeqMap, refused
 * texts with the expected error prefix. The last test compares an entry read through a chain item
 * file with the same text read by values::parse_yaml_value.
 */
#include "libs/records/seq_map.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "libs/values/yaml.hpp"

namespace norvane::config {
namespace {

TEST(SeqMapYaml, ReadsChainItemFiles) {
    struct Case {
        std::string_view text;
        std::function<void(const SeqMap&)> check;
    };
    // The second case leaves the values empty, which reads as empty lists, and adds an unknown key
    // that is skipped. A null written as "~" is refused instead, as the next test shows.
    const Case cases[] = {
        {"prepend: []\nappend: []\ndelete: []\n", [](const SeqMap& m) { EXPECT_EQ(m, SeqMap{}); }},
        {"prepend:\nappend:\ndelete:\nother: {x: [1]}\n", [](const SeqMap& m) { EXPECT_EQ(m, SeqMap{}); }},
        {"prepend:\n  - DOMAIN-SUFFIX,example.com,DIRECT\n  - 42\n  - {name: n, z: 1, a: [x, 2.5]}\n"
         "append: []\ndelete:\n  - 42\n  - 'rule ~'\n  - null\n",
         [](const SeqMap& m) {
             // A failed ASSERT inside the callback leaves only the callback, so the indexing below
             // is guarded while the loop goes on with the next case.
             ASSERT_EQ(m.prepend.size(), 3u);
             EXPECT_EQ(m.prepend[0], values::YamlValue("DOMAIN-SUFFIX,example.com,DIRECT"));
             EXPECT_EQ(m.prepend[1], values::YamlValue(42));
             const auto& map = m.prepend[2].as_mapping();
             ASSERT_EQ(map.size(), 3u);
             // Mapping keys keep the order of the text: name, z, a, not sorted.
             EXPECT_EQ(map.key_at(0), values::YamlValue("name"));
             EXPECT_EQ(map.key_at(1), values::YamlValue("z"));
             EXPECT_EQ(map.key_at(2), values::YamlValue("a"));
             // Entries of "delete" become strings by their text, so plain 42 and null give "42"
             // and "null", while the 42 in "prepend" stays a number.
             EXPECT_EQ(m.delete_, (std::vector<std::string>{"42", "rule ~", "null"}));
         }},
        {"base: &p {name: shared, type: ss}\nprepend: [*p, *p]\nappend: []\ndelete: []\n",
         [](const SeqMap& m) {
             // Each alias yields a full entry, even though its anchor stands under a key that is
             // itself skipped.
             ASSERT_EQ(m.prepend.size(), 2u);
             EXPECT_EQ(m.prepend[0], m.prepend[1]);
         }},
    };
    for (const Case& c : cases) {
        auto m = read_seq_map_yaml(c.text);
        ASSERT_TRUE(m) << c.text << ": " << m.error().render();
        c.check(*m);
    }
}

TEST(SeqMapYaml, RefusesIncompleteOrMisshapenFiles) {
    struct Case {
        std::string_view text, error;
    };
    // With several keys absent the first in the order prepend, append, delete is named: "delete:
    // []" alone reports prepend. Errors inside a list start with their place, such as delete[0].
    for (const Case& c : {
             Case{"", "missing field `prepend`"},
             Case{"prepend: []\nappend: []\n", "missing field `delete`"},
             Case{"delete: []\n", "missing field `prepend`"},
             Case{"prepend: []\nappend: []\ndelete: ~\n",
                  "delete: invalid type: unit value, expected a sequence"},
             Case{"prepend: []\nappend: []\nappend: []\ndelete: []\n", "duplicate field `append`"},
             Case{"prepend: []\nappend: []\ndelete: [{name: x}]\n",
                  "delete[0]: invalid type: map, expected a string"},
             Case{"- prepend\n", "invalid type: sequence, expected struct SeqMap"},
             Case{"''\n", "invalid type: string \"\", expected struct SeqMap"},
             Case{"prepend: [{a: 1, a: 2}]\nappend: []\ndelete: []\n",
                  "prepend[0]: duplicate entry with key \"a\""},
         }) {
        auto m = read_seq_map_yaml(c.text);
        ASSERT_FALSE(m) << c.text;
        // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
        // rest of the message free.
        EXPECT_EQ(m.error().render().rfind(c.error, 0), 0u) << c.text << " gave " << m.error().render();
    }
}

TEST(SeqMapYaml, EntriesReadLikeTheValueReader) {
    // Entries go back into the runtime configuration, so they must come out
    // as the document reader would give them.
    std::string_view entry = "{a: 0x1f, b: '1', c: !!str 2, d: 1.0, e: ~, f: [true, False], g: !custom x}";
    auto direct = values::parse_yaml_value(entry);
    ASSERT_TRUE(direct) << direct.error().render();
    auto m = read_seq_map_yaml("prepend: [" + std::string(entry) + "]\nappend: []\ndelete: []\n");
    ASSERT_TRUE(m) << m.error().render();
    ASSERT_EQ(m->prepend.size(), 1u);
    EXPECT_EQ(m->prepend[0], *direct);
}

}  // namespace
}  // namespace norvane::config
