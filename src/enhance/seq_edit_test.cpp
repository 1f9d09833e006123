/*
 * Checks the list edits with tables of small YAML texts. ym() parses the input, dump() writes the
 * result, and normal() sends the expected text through the same parser and writer, so differences
 * in spacing vanish while key order still counts. The first table edits single lists, the second
 * follows a proxies edit into the groups, and the last tests cover duplicate names, the three-item
 * chain and name collection. Each table row carries a what text that is printed when its check
 * fails.
 */
#include "src/enhance/seq_edit.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

// The delete names are plain strings and not YAML, so "1" stands for the text and not the number.
config::SeqMap seq(std::string_view prepend, std::string_view append, std::vector<std::string> del = {}) {
    config::SeqMap s;
    for (const auto& v : yv(prepend).as_sequence()) s.prepend.push_back(v);
    for (const auto& v : yv(append).as_sequence()) s.append.push_back(v);
    s.delete_ = std::move(del);
    return s;
}

TEST(ApplySeqEdit, Lists) {
    struct Case {
        const char* what;
        const char* config;
        config::SeqMap edit;
        const char* key;
        const char* expected;
    };
    // In the row on key order, removing rules lets the last entry, port, take its place, and the
    // new list is then added at the end: rules, mode, port becomes port, mode, rules. Code that
    // edits a list therefore cannot count on the other keys keeping their order.
    const Case cases[] = {
        {"a rule is identified by its whole text", "rules: ['MATCH,DIRECT', 'match,direct']",
         seq("[]", "[]", {"MATCH,DIRECT"}), "rules", "rules: ['match,direct']"},
        {"missing list: prepend then append", "mode: rule", seq("[a, b]", "[c]"), "rules",
         "mode: rule\nrules: [a, b, c]"},
        {"a list that is a mapping is discarded", "rules: {a: 1}", seq("[p]", "[q]"), "rules",
         "rules: [p, q]"},
        {"the key becomes last", "rules: [x]\nmode: rule\nport: 1", seq("[]", "[]"), "rules",
         "port: 1\nmode: rule\nrules: [x]"},
        {"delete never touches added items", "proxies: [{name: hk-01, v: old}]",
         seq("[{name: hk-01, v: new}]", "[]", {"hk-01"}), "proxies", "proxies: [{name: hk-01, v: new}]"},
        {"a numeric or tagged name is never deleted", "proxies: [{name: 1}, {name: !t a}, {name: a}]",
         seq("[]", "[]", {"1", "a"}), "proxies", "proxies: [{name: 1}, {name: !t a}]"},
        {"group deleted, references stay", "proxy-groups: [{name: Auto}, {name: G, proxies: [Auto]}]",
         seq("[]", "[]", {"Auto"}), "proxy-groups", "proxy-groups: [{name: G, proxies: [Auto]}]"},
    };
    // Both sides are compared as written text, so a key in the wrong place fails the row.
    for (const auto& c : cases) {
        EXPECT_EQ(dump(apply_seq_edit(ym(c.config), c.edit, c.key)), normal(c.expected)) << c.what;
    }
}

TEST(ApplySeqEdit, ProxiesKeepGroupsInStep) {
    struct Case {
        const char* what;
        const char* groups;
        config::SeqMap edit;
        const char* expected_groups;
    };
    // In the second row a, a and b reduce to the names [a, b]; group A turns [x, a] into [a, b,
    // x], while B keeps its list because A was the first selector. In the non-sequence row A gets
    // its 5 back, but B is a selector, so its 6 gives way to the new name and the key moves behind
    // type.
    const Case cases[] = {
        {"deleted names leave every group, case-sensitive",
         "[{name: A, type: select, proxies: [hk-01, HK-01]}, {name: B, type: url-test, proxies: [hk-01, x]}]",
         seq("[]", "[]", {"hk-01"}),
         "[{name: A, type: select, proxies: [HK-01]}, {name: B, type: url-test, proxies: [x]}]"},
        {"new names go to the first selector only, without repeats",
         "[{name: A, type: select, proxies: [x, a]}, {name: B, type: select, proxies: [x, a]}]",
         seq("[{name: a}, {name: a}]", "[{name: b}]"),
         "[{name: A, type: select, proxies: [a, b, x]}, {name: B, type: select, proxies: [x, a]}]"},
        {"Selector counts, url-test never receives",
         "[{name: U, type: url-test, proxies: [x]}, {name: S, type: Selector}]", seq("[{name: n}]", "[]"),
         "[{name: U, type: url-test, proxies: [x]}, {name: S, type: Selector, proxies: ['n']}]"},
        {"no selector: nobody receives", "[{name: U, type: url-test, proxies: [x]}]", seq("[n]", "[]"),
         "[{name: U, type: url-test, proxies: [x]}]"},
        {"members that are not strings stay", "[{name: A, type: select, proxies: [{x: 1}, a, a]}]",
         seq("[a]", "[]"), "[{name: A, type: select, proxies: [a, {x: 1}]}]"},
        {"non-sequence members are put back; a receiving group gets them replaced",
         "[{name: A, type: url-test, proxies: 5}, {name: B, proxies: 6, type: select}]", seq("[n]", "[]"),
         "[{name: A, type: url-test, proxies: 5}, {name: B, type: select, proxies: ['n']}]"},
        {"member list moves to the end of the group", "[{name: A, type: t, proxies: [x], url: u}]",
         seq("[]", "[]"), "[{name: A, type: t, url: u, proxies: [x]}]"},
        {"groups that are not mappings stay", "[text, {name: A, type: select}]", seq("[p]", "[]"),
         "[text, {name: A, type: select, proxies: [p]}]"},
    };
    for (const auto& c : cases) {
        // The rows share the same proxies list, and only the groups are checked afterwards.
        std::string config = std::string("proxies: [{name: hk-01}, {name: x}]\nproxy-groups: ") + c.groups;
        auto out = apply_seq_edit(ym(config), c.edit, "proxies");
        // Has to be an ASSERT, as the next line dereferences the pointer.
        ASSERT_NE(out.find("proxy-groups"), nullptr) << c.what;
        EXPECT_EQ(*out.find("proxy-groups"), yv(c.expected_groups)) << c.what;
        // Order inside groups counts: compare the written text too.
        values::YamlMapping only;
        // dump() takes a mapping, so the group list is wrapped under a key of its own.
        only.insert(values::YamlValue("g"), *out.find("proxy-groups"));
        EXPECT_EQ(dump(only), normal(std::string("g: ") + c.expected_groups)) << c.what;
    }
}

// Only the names sent to groups are made unique; the proxies list keeps both items.
TEST(ApplySeqEdit, AddedProxiesWithTheSameNameStandSideBySide) {
    auto out = apply_seq_edit(ym("proxies: []"), seq("[{name: a, n: 1}, {name: a, n: 2}]", "[]"), "proxies");
    EXPECT_EQ(out.find("proxies")->as_sequence().size(), 2u);
}

TEST(ApplySeqChainItems, DefaultItemsCreateEmptyListsAndWrongKindsDoNothing) {
    auto rules = ChainItem::make_seq("r", ChainKind::Rules, {});
    auto proxies = ChainItem::make_seq("p", ChainKind::Proxies, {});
    auto groups = ChainItem::make_seq("g", ChainKind::Groups, {});
    // An edit with nothing in it still leaves an empty list. The proxies step finds no groups and
    // creates none, so "proxy-groups" comes from the third item, and the key order shows the order
    // of the steps.
    EXPECT_EQ(dump(apply_seq_chain_items(ym("mode: rule"), rules, proxies, groups)),
              normal("mode: rule\nrules: []\nproxies: []\nproxy-groups: []"));

    // The same Groups item sits in the rules slot and the groups slot. Only the second takes
    // effect, so a appears once and the rules stay as they were; the script item in the middle
    // adds no proxies list.
    auto wrong = ChainItem::make_seq("x", ChainKind::Groups, seq("[a]", "[]"));
    EXPECT_EQ(dump(apply_seq_chain_items(ym("rules: [r]"), wrong, ChainItem::make_script("s", "x"), wrong)),
              normal("rules: [r]\nproxy-groups: [a]"));
}

TEST(CollectItemNames, NamesOfAddedItems) {
    // The tag on b is looked through, while the number 3, the nested list and the mapping without
    // a name yield nothing.
    auto items = yv("[a, {name: !t b}, {name: 3}, [c], {other: d}]").as_sequence();
    EXPECT_EQ(collect_item_names(items), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace norvane::enhance
