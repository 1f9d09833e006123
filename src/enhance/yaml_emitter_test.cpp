/*
 * Checks emit_yaml in two ways: against literal pairs of input and output, and by a round trip in
 * which a document made by the YAML writer is passed through it and read back with the core
 * reader. The table fixes the exact text, untouched lines included; the round trip shows that the
 * strings keep their values.
 */
#include "src/enhance/yaml_emitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/values/testing/core_reader.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::enhance {
namespace {

// Several rows pin the limits of the line scan: an inline list does not open a filter, a tab is
// not indentation, and an item after the next key is left alone even if it begins with "+".
TEST(EmitYaml, Cases) {
    struct Case {
        const char* what;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"filter patterns quoted",
         "dns:\n  fake-ip-filter:\n  - '*.lan'\n  - +.local\n  - .home\n  - a*b'c\n  - plain.example\n"
         "  nameserver:\n  - 1.1.1.1\n  - .x\n",
         "dns:\n  fake-ip-filter:\n  - '*.lan'\n  - '+.local'\n  - '.home'\n  - 'a*b''c'\n  - plain.example\n"
         "  nameserver:\n  - 1.1.1.1\n  - .x\n"},
        {"CR LF and a last line without end", "a: 1\r\nb: 2", "a: 1\nb: 2\n"},
        {"empty text", "", ""},
        {"flow list does not open a filter", "fake-ip-filter: []\n- +.x\n", "fake-ip-filter: []\n- +.x\n"},
        {"deeper lines keep the list open", "fake-ip-filter:\n- +.a\n  # note\n- +.b\nnext: 1\n- +.c\n",
         "fake-ip-filter:\n- '+.a'\n  # note\n- '+.b'\nnext: 1\n- +.c\n"},
        {"items deeper than the key", "fake-ip-filter:\n    - .x\n", "fake-ip-filter:\n    - '.x'\n"},
        {"empty item and quoted item", "fake-ip-filter:\n- \n- \"*.q\"\n",
         "fake-ip-filter:\n- \n- \"*.q\"\n"},
        {"tab is content", "\tfake-ip-filter:\n- .x\n", "\tfake-ip-filter:\n- .x\n"},
        {"CR without LF stays", "a: 1\r", "a: 1\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(emit_yaml(c.in), c.out) << c.what;
}

// The DNS settings file is the writer's text passed through here: each
// string still reads back as itself to the core, filter patterns and others.
TEST(EmitYaml, TheWrittenDnsSettingsReadAsTheCoreReadsTheirStrings) {
    // Mixes filter patterns with strings that look like another type, such as "yes" or
    // "2024-01-01", which a YAML reader may take for a boolean or a date when they stand unquoted.
    const std::vector<std::string> texts = {"+.lan",  "*.home",        ".local",      "a*b'c", "2024-01-01",
                                            "1_000.", "0o-17",         "+1_000",      "0b+11", "yes",
                                            "1:20",   "plain.example", "+.2024-01-01"};
    values::YamlSequence items;
    for (const auto& t : texts) items.emplace_back(t);
    values::YamlMapping dns;
    // The same items go under both keys, so each string passes once through the filter branch and
    // once through the plain copy.
    dns.insert("fake-ip-filter", values::YamlValue(items));
    dns.insert("nameserver", values::YamlValue(items));
    values::YamlMapping doc;
    doc.insert("dns", values::YamlValue(std::move(dns)));
    auto written = values::write_yaml_mapping(doc);
    ASSERT_TRUE(written);
    const std::string text = emit_yaml(*written);
    values::testing::CoreNode read = values::testing::read_as_core(text);
    const values::testing::CoreNode* section = read.find("dns");
    ASSERT_NE(section, nullptr) << text;
    for (std::string_view key : {"fake-ip-filter", "nameserver"}) {
        const values::testing::CoreNode* list = section->find(key);
        // The size is checked first because the loop below indexes `items` by the positions in
        // `texts`.
        ASSERT_TRUE(list != nullptr && list->items.size() == texts.size()) << key << "\n" << text;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_TRUE(list->items[i].is_string(texts[i])) << key << " [" << texts[i] << "]\n" << text;
            EXPECT_FALSE(list->items[i].yaml11_form) << key << " [" << texts[i] << "]\n" << text;
        }
    }
}

}  // namespace
}  // namespace norvane::enhance
