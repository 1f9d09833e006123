/*
 * Checks the records that the template functions build: uid, type, file name, time stamp and text.
 * The first test compares fixed and generated uids, the second makes sure that the optional
 * profile fields stay unset, and the table runs the five kinds through the same checks. The list
 * templates are also read back with the real parser, so their text must remain a valid, empty
 * edit.
 */
#include "src/enhance/templates.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "libs/records/seq_map.hpp"
#include "src/enhance/default_script.hpp"

namespace norvane::enhance {
namespace {

// Plain ASCII ranges, so the answer does not depend on the locale.
bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

TEST(ChainTemplates, MergeAndScript) {
    auto global = merge_template_text("Merge");
    EXPECT_EQ(global.uid, "Merge");
    EXPECT_EQ(global.itype, "merge");
    EXPECT_EQ(global.file, "Merge.yaml");
    EXPECT_EQ(global.file_data,
              "# Profile Enhancement Merge Template for Norvane\n\nprofile:\n  store-selected: true\n");
    auto fresh = merge_template_text();
    EXPECT_EQ(fresh.file_data, "# Profile Enhancement Merge Template for Norvane\n\n");
    EXPECT_EQ(fresh.file, *fresh.uid + ".yaml");

    auto script = script_template_text("Script");
    EXPECT_EQ(script.file, "Script.js");
    EXPECT_EQ(script.itype, "script");
    EXPECT_EQ(script.file_data, std::string(kDefaultScriptText));
    // Pins the length of the built-in script, so an edit that adds or drops a character is noticed
    // here.
    EXPECT_EQ(kDefaultScriptText.size(), 96u);
    EXPECT_EQ(script_template_text().file_data, script.file_data);
}

TEST(ChainTemplates, RecordsCarryOnlyTheirFields) {
    auto item = rules_template_text();
    // Read after the item was made, so the unsigned difference below does not wrap as long as the
    // clock is not set back.
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    ASSERT_TRUE(item.updated);
    EXPECT_LE(now - *item.updated, 5u);
    EXPECT_FALSE(item.name || item.desc || item.url || item.selected || item.extra || item.option ||
                 item.home || item.owner);
}

TEST(ChainTemplates, GeneratedUidsAndSequenceEditTexts) {
    struct Case {
        config::PrfItem item;
        char prefix;
        const char* type;
        const char* extension;
        // Null marks the kinds without a list template; their rows stop before the text checks.
        const char* title;
    };
    const Case cases[] = {
        {merge_template_text(), 'm', "merge", ".yaml", nullptr},
        {script_template_text(), 's', "script", ".js", nullptr},
        {rules_template_text(), 'r', "rules", ".yaml", "Rules"},
        {proxies_template_text(), 'p', "proxies", ".yaml", "Proxies"},
        {groups_template_text(), 'g', "groups", ".yaml", "Groups"},
    };
    for (const auto& c : cases) {
        const std::string& uid = *c.item.uid;
        // One prefix letter plus 11 random characters. The ASSERT comes first because the next
        // lines index into the uid.
        ASSERT_EQ(uid.size(), 12u) << uid;
        EXPECT_EQ(uid[0], c.prefix);
        for (char ch : uid.substr(1)) EXPECT_TRUE(is_alnum(ch)) << uid;
        EXPECT_EQ(c.item.itype, c.type);
        EXPECT_EQ(c.item.file, uid + c.extension);
        if (c.title == nullptr) continue;
        EXPECT_EQ(*c.item.file_data,
                  std::string("# Profile Enhancement ") + c.title +
                      " Template for Norvane\n\nprepend: []\n\nappend: []\n\ndelete: []\n");
        auto seq = config::read_seq_map_yaml(*c.item.file_data);
        ASSERT_TRUE(seq) << seq.error().render();
        EXPECT_EQ(*seq, config::SeqMap{});
    }
    // Eleven picks from 62 characters make an accidental match practically impossible.
    EXPECT_NE(generate_item_uid('r'), generate_item_uid('r'));
}

}  // namespace
}  // namespace norvane::enhance
