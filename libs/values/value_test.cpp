/*
 * Checks the YAML value model and the decimal reader against fixed cases and one long random run.
 * The value tests cover which number kind an integer gets, equality together with hashing, tags,
 * and assignment from a value's own child. The mapping tests then rely on that equality to compare
 * stored values, and look at key order after replacing and removing as well as at the contents.
 * The random run drives a mapping and a plain vector through the same steps and compares them
 * position by position. Tests share no state, so they can run in any order.
 */
#include "libs/values/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "libs/values/decimal.hpp"

namespace norvane::values {
namespace {

// Needs a mapping whose keys are all strings, since as_string does not check the kind.
std::vector<std::string> keys_of(const YamlMapping& m) {
    std::vector<std::string> out;
    for (const auto& e : m) out.push_back(e.key.as_string());
    return out;
}

TEST(YamlValue, IntegersBelowZeroAreSignedOthersUnsigned) {
    EXPECT_EQ(YamlValue(5).kind(), YamlKind::UInt);
    EXPECT_EQ(YamlValue(0).kind(), YamlKind::UInt);
    EXPECT_EQ(YamlValue(std::int64_t{-1}).kind(), YamlKind::Int);
    // An unsigned type skips the sign test in the constructor, so the top bit is not taken for a
    // minus sign.
    EXPECT_EQ(YamlValue(std::numeric_limits<std::uint64_t>::max()).as_uint(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(YamlValue(5), YamlValue(std::uint64_t{5}));
}

TEST(YamlValue, EqualityIsDeepAndKindExact) {
    struct Case {
        YamlValue a, b;
        bool equal;
    };
    YamlMapping ab, ba;
    ab.insert("a", 1);
    ab.insert("b", 2);
    ba.insert("b", 2);
    ba.insert("a", 1);
    // The built-in == calls NaN unequal to itself, so the NaN case passes only if the value's
    // equality treats it specially.
    double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Case> cases = {
        {YamlValue(1), YamlValue(1.0), false},
        {YamlValue(nan), YamlValue(nan), true},
        {YamlValue(0.0), YamlValue(-0.0), true},
        {YamlValue("1"), YamlValue(1), false},
        {YamlValue(ab), YamlValue(ba), true},
        {YamlValue(YamlSequence{1, 2}), YamlValue(YamlSequence{2, 1}), false},
        {YamlValue::tagged("!x", 1), YamlValue::tagged("x", 1), true},
        {YamlValue::tagged("!x", 1), YamlValue::tagged("!y", 1), false},
        {YamlValue::tagged("!x", 1), YamlValue(1), false},
        {YamlValue(), YamlValue(false), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
        // Equal values must hash alike or an indexed lookup could miss a present key; 0.0 and -0.0
        // are the telling pair, being equal with different bits. Unequal values may collide, so
        // their hashes are not compared.
        if (cases[i].equal) EXPECT_EQ(cases[i].a.hash(), cases[i].b.hash()) << "case " << i;
    }
}

TEST(YamlValue, UntaggedLooksThroughNestedTags) {
    YamlValue v = YamlValue::tagged("!a", YamlValue::tagged("!b", YamlValue(YamlMapping())));
    EXPECT_FALSE(v.is_mapping());
    EXPECT_TRUE(v.untagged().is_mapping());
}

TEST(YamlValue, AssigningAChildToItsParentKeepsTheChild) {
    YamlSequence inner{YamlValue("keep")};
    YamlValue v(YamlSequence{YamlValue(std::move(inner))});
    // The source lives inside the sequence that v owns, so the assignment must take the child out
    // before it destroys the old content. The copy assignment to w below has the same hazard.
    v = std::move(v.as_sequence()[0]);
    ASSERT_TRUE(v.is_sequence());
    EXPECT_EQ(v.as_sequence()[0], YamlValue("keep"));
    YamlValue w(YamlSequence{YamlValue("x")});
    w = w.as_sequence()[0];
    EXPECT_EQ(w, YamlValue("x"));
}

TEST(YamlMapping, InsertReplacesInPlaceAndAppendsNewKeys) {
    YamlMapping m;
    EXPECT_FALSE(m.insert("a", 1));
    EXPECT_FALSE(m.insert("b", 2));
    // Replacing hands back the old 1 and leaves "a" in front of "b"; removing and appending would
    // have swapped them.
    auto old = m.insert("a", 3);
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, YamlValue(1));
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*m.find("a"), YamlValue(3));
    EXPECT_FALSE(m.insert_new("b", 9));
    EXPECT_EQ(*m.find("b"), YamlValue(2));
}

TEST(YamlMapping, RemovalMovesTheLastEntryIntoTheHole) {
    YamlMapping m;
    for (const char* k : {"a", "b", "c", "d"}) m.insert(k, k);
    // Taking "b" out of a, b, c, d puts "d" at index 1, which gives a, d, c. Removing "c"
    // afterwards hits the last entry, so nothing moves.
    auto removed = m.remove(std::string_view("b"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, YamlValue("b"));
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "d", "c"}));
    EXPECT_FALSE(m.remove(std::string_view("zz")));
    m.remove(std::string_view("c"));
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "d"}));
}

TEST(YamlMapping, KeysOfAnyKindAreDistinct) {
    YamlMapping m;
    m.insert(YamlValue(1), "int");
    m.insert(YamlValue(1.0), "float");
    m.insert(YamlValue("1"), "string");
    m.insert(YamlValue(), "null");
    m.insert(YamlValue(YamlSequence{1}), "seq");
    EXPECT_EQ(m.size(), 5u);
    EXPECT_EQ(*m.find(YamlValue(1.0)), YamlValue("float"));
    EXPECT_EQ(*m.find(YamlValue(YamlSequence{1})), YamlValue("seq"));
    EXPECT_EQ(*m.find(std::string_view("1")), YamlValue("string"));
}

// Large mappings switch to a hash index: check every operation against a
// plain list model through a random sequence of inserts and removals.
TEST(YamlMapping, IndexedMappingMatchesASimpleModel) {
    // The fixed seed makes each run repeat the same steps, so a failure can be reproduced.
    std::mt19937 rng(7);
    YamlMapping m;
    std::vector<std::pair<std::string, int>> model;
    auto model_find = [&](const std::string& k) -> int {
        for (std::size_t i = 0; i < model.size(); ++i)
            if (model[i].first == k) return static_cast<int>(i);
        return -1;
    };
    for (int step = 0; step < 20000; ++step) {
        std::string key = "k" + std::to_string(rng() % 300);
        int op = static_cast<int>(rng() % 3);
        // Two of three steps insert, so about 200 of the 300 possible keys are present once the
        // run settles, and both operations keep meeting present and absent keys.
        if (op < 2) {
            m.insert(key, step);
            int i = model_find(key);
            if (i >= 0) {
                model[static_cast<std::size_t>(i)].second = step;
            } else {
                model.emplace_back(key, step);
            }
        } else {
            bool had = m.remove(std::string_view(key)).has_value();
            int i = model_find(key);
            EXPECT_EQ(had, i >= 0);
            if (i >= 0) {
                // Mirrors the mapping's removal, last entry into the hole, because the check below
                // compares entries by index.
                model[static_cast<std::size_t>(i)] = model.back();
                model.pop_back();
            }
        }
        // The full comparison is slow, so it runs only at step 0, every 997th step and the last
        // one; 19999 is not a multiple of 997 and needs its own test.
        if (step % 997 == 0 || step == 19999) {
            ASSERT_EQ(m.size(), model.size());
            for (std::size_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(m.key_at(i).as_string(), model[i].first);
                ASSERT_EQ(m.value_at(i), YamlValue(model[i].second));
                const YamlValue* found = m.find(model[i].first);
                ASSERT_TRUE(found) << model[i].first;
                ASSERT_EQ(*found, YamlValue(model[i].second));
            }
            // Goes through absent keys too, so an index entry left behind by a removal would show.
            for (int k = 0; k < 300; ++k) {
                std::string key2 = "k" + std::to_string(k);
                ASSERT_EQ(m.contains(key2), model_find(key2) >= 0) << key2;
            }
        }
    }
    YamlMapping copy = m;
    EXPECT_EQ(copy, m);
    EXPECT_TRUE(copy.find(model.front().first));
}

TEST(DecimalDouble, OutOfRangeIsJudgedByTheValue) {
    // The value is 1e-401, too small for a double, though the literal has no exponent. The next
    // two are 1e399, too large despite its negative exponent, and 1e-396, too small despite its
    // positive one.
    const std::string tiny_fraction = "0." + std::string(400, '0') + "1";
    const std::string large_with_negative_exponent = "1" + std::string(400, '0') + "e-1";
    const std::string small_with_positive_exponent = "0." + std::string(400, '0') + "1e+5";
    struct Case {
        std::string literal;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"12.5e-1", 1.25},
        {"-0", -0.0},
        {"+2", 2.0},
        {"5e-324", 5e-324},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {tiny_fraction, 0.0},
        {small_with_positive_exponent, 0.0},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {large_with_negative_exponent, std::nullopt},
        {"1e-99999999999999999999999", 0.0},
        {"1e99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_decimal_double(c.literal);
        ASSERT_EQ(got.has_value(), c.value.has_value()) << c.literal;
        if (!got) continue;
        EXPECT_EQ(*got, *c.value) << c.literal;
        // Needed beside the comparison above, which takes -0.0 and 0.0 as equal: "-1e-400" must
        // keep its sign when it shrinks to zero.
        EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.literal;
    }
}

}  // namespace
}  // namespace norvane::values
