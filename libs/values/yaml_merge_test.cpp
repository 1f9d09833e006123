#include <gtest/gtest.h>

#include "libs/values/yaml.hpp"

namespace norvane::values {
namespace {

YamlValue parse_ok(std::string_view text) {
    auto v = parse_yaml_value(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().render());
    return v ? std::move(*v) : YamlValue();
}

// As YAML text, so that a failure shows the value (and its key order).
std::string text(const YamlValue& v) {
    auto t = write_yaml_value(v);
    return t ? *t : "<unwritable>";
}

// Keys written in the mapping win over merged ones, earlier merged mappings
// over later ones, whatever tag a key carries: a reader that ignores key tags
// sees one key there.
TEST(YamlMergeKeys, AMergedKeyNeverReplacesOneThatReadsTheSame) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a tagged merged key under a plain one", "m: {path: own, <<: {!x path: lent, b: 1}}\n",
         "m: {path: own, b: 1}\n"},
        {"a plain merged key under a tagged one", "m: {!x path: own, <<: {path: lent}}\n",
         "m: {!x path: own}\n"},
        {"a binary merged key under a plain one", "m: {path: own, <<: {!!binary cGF0aA==: lent}}\n",
         "m: {path: own}\n"},
        {"earlier mappings of a list win across spellings", "m: {<<: [{!x a: 1}, {a: 2, b: 3}]}\n",
         "m: {!x a: 1, b: 3}\n"},
        {"a tagged mapping merges", "m: {a: 1, <<: !t {a: 2, b: 2}}\n", "m: {a: 1, b: 2}\n"},
        {"a tagged list of tagged mappings merges", "m: {<<: !l [!t {b: 2}, {b: 3, c: 3}]}\n",
         "m: {b: 2, c: 3}\n"},
    };
    for (const auto& c : cases) {
        YamlValue v = parse_ok(c.in);
        auto s = apply_merge_keys(v);
        ASSERT_TRUE(s) << c.name << ": " << s.error().render();
        EXPECT_EQ(text(v), text(parse_ok(c.out))) << c.name;
    }
}

// As a merging reader reads them: a lent mapping's own merge keys are
// resolved before it is lent, keys written in the mapping win, earlier
// mappings of a list win, and of several merge keys in one mapping the later
// one wins.
TEST(YamlMergeKeys, NestedMergesReadAsAMergingReaderReadsThem) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"an aliased mapping's merge beside a merge in another spelling",
         "a: &a {!!merge <<: {s: 1}}\nc: {<<: *a, !!merge <<: {p: 1}}\n", "a: {s: 1}\nc: {s: 1, p: 1}\n"},
        {"an aliased mapping's merge before a later mapping of the list",
         "a: &a {!!merge <<: {s: 1}}\nc: {<<: [*a, {s: 2}]}\n", "a: {s: 1}\nc: {s: 1}\n"},
        {"the later of two merge keys wins", "c: {<<: {s: 1}, !!merge <<: {s: 2}}\n", "c: {s: 2}\n"},
        {"the later of two merge keys wins in either spelling", "c: {!!merge <<: {s: 1}, <<: {s: 2, t: 2}}\n",
         "c: {s: 2, t: 2}\n"},
        {"a later list over an earlier merge key",
         "c: {<<: {s: 1}, !!merge <<: [{s: 2, t: 2}, {t: 3, u: 3}]}\n", "c: {s: 2, t: 2, u: 3}\n"},
        {"what the aliased mapping wrote wins in it", "a: &a {<<: {s: 1, t: 1}, t: 2}\nc: {<<: *a}\n",
         "a: {s: 1, t: 2}\nc: {s: 1, t: 2}\n"},
        {"aliases of merged mappings in either order",
         "a: &a {<<: {s: 1}}\nb: &b {<<: *a, s: 2}\nc: {<<: [*a, *b]}\nd: {<<: [*b, *a]}\n",
         "a: {s: 1}\nb: {s: 2}\nc: {s: 1}\nd: {s: 2}\n"},
        {"a chain of three", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: &c {<<: *b, x: 3}\nd: {<<: *c, z: 4}\n",
         "a: {x: 1}\nb: {x: 1, y: 2}\nc: {x: 3, y: 2}\nd: {x: 3, y: 2, z: 4}\n"},
        {"a written key over what an aliased mapping merged",
         "a: &a {!!merge <<: {s: 1, t: 1}}\nc: {s: 0, <<: *a}\n", "a: {s: 1, t: 1}\nc: {s: 0, t: 1}\n"},
        {"in the items of a list", "l: [{<<: {a: 1}, b: 2}, {!!merge <<: [{b: 3}, {b: 4, c: 4}]}]\n",
         "l: [{a: 1, b: 2}, {b: 3, c: 4}]\n"},
        {"a list inside a list", "c: {<<: [{<<: [{a: 1}, {a: 2, b: 2}]}, {a: 3, b: 3, c: 3}]}\n",
         "c: {a: 1, b: 2, c: 3}\n"},
        {"a key written after the merge key", "c: {<<: {a: 1}, a: 2}\n", "c: {a: 2}\n"},
        {"two merge keys in a mapping lent beside a third",
         "a: &a {!!merge <<: {s: 1}, <<: {s: 2, t: 2}}\nc: {<<: [{t: 3}, *a], !!merge <<: {u: 5}}\n",
         "a: {s: 2, t: 2}\nc: {s: 2, t: 3, u: 5}\n"},
    };
    for (const auto& c : cases) {
        YamlValue v = parse_ok(c.in);
        auto s = apply_merge_keys(v);
        ASSERT_TRUE(s) << c.name << ": " << s.error().render();
        EXPECT_EQ(v, parse_ok(c.out)) << c.name << ":\n" << text(v);
    }
}

// A merge key in another spelling than "<<" that merges nothing does not
// fail the read: it is left for the keys' normalising, which drops it and
// says so. The plain one fails, as a merging reader's would.
TEST(YamlMergeKeys, OnlyThePlainMergeKeyFailsTheReadWhenItMergesNothing) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: the read fails
    };
    const Case cases[] = {
        {"m: {a: 1, <<: [x]}\n", nullptr},
        {"m: {a: 1, !x <<: [x]}\n", "m: {a: 1, !x <<: [x]}\n"},
        {"m: {a: 1, !!merge <<: 5, <<: {b: 2}}\n", "m: {a: 1, !!merge <<: 5, b: 2}\n"},
        {"m: {a: 1, <<: {!x <<: 5, c: 3}}\n", "m: {a: 1, !x <<: 5, c: 3}\n"},
    };
    for (const auto& c : cases) {
        YamlValue v = parse_ok(c.in);
        auto s = apply_merge_keys(v);
        if (c.out == nullptr) {
            EXPECT_FALSE(s) << c.in;
            continue;
        }
        ASSERT_TRUE(s) << c.in << ": " << s.error().render();
        EXPECT_EQ(v, parse_ok(c.out)) << c.in << ":\n" << text(v);
    }
}

TEST(YamlMergeKeys, EverySpellingOfTheMergeKeyReadsAsOne) {
    struct Case {
        const char* key;
        bool merge;
    };
    const Case cases[] = {
        {"<<", true},
        {"'<<'", true},
        {"!x <<", true},
        {"!!merge <<", true},
        {"!!binary PDw=", true},
        {"!!str <<", true},
        {"<<<", false},
        {"!!binary PDw9", false},
        {"!!merge a", false},
        {"!!binary /w==", false},
        {"1", false},
    };
    for (const auto& c : cases) {
        YamlValue m = parse_ok(std::string("{") + c.key + ": 1}");
        ASSERT_TRUE(m.is_mapping()) << c.key;
        EXPECT_EQ(is_merge_key(m.as_mapping().key_at(0)), c.merge) << c.key;
    }
}

TEST(YamlMergeKeys, LendingTakesMappingsAndListsOfMappingsOnly) {
    struct Case {
        const char* merged;
        bool lent;
        const char* out;
    };
    const Case cases[] = {
        {"{a: 2, c: 3}", true, "{a: 1, c: 3}"},
        {"[{c: 3}, {c: 4, d: 4}]", true, "{a: 1, c: 3, d: 4}"},
        {"!t {c: 3}", true, "{a: 1, c: 3}"},
        {"[]", true, "{a: 1}"},
        {"5", false, "{a: 1}"},
        {"[{c: 3}, x]", false, "{a: 1}"},
        {"~", false, "{a: 1}"},
        // Merge keys inside are left for the caller to resolve.
        {"{<<: {c: 3}}", true, "{a: 1, <<: {c: 3}}"},
    };
    for (const auto& c : cases) {
        YamlMapping target = parse_ok("{a: 1}").as_mapping();
        EXPECT_EQ(lend_merged_entries(target, parse_ok(c.merged)), c.lent) << c.merged;
        EXPECT_EQ(text(YamlValue(target)), text(parse_ok(c.out))) << c.merged;
    }
}

}  // namespace
}  // namespace norvane::values
