/*
 * Pins down how version texts are read, compared and gated, and how rollout membership behaves as
 * the percentage rises. The first test compares whole parsed values from a table, the second feeds
 * texts to the two comparisons, and the third walks one device at a time through rising
 * percentages. The tests share no state and the hash is deterministic, so outcomes do not vary
 * between runs.
 */
#include "src/core/updater/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvane::updater {
namespace {

TEST(VersionRule, ReadsVersionTextsLeniently) {
    struct Case {
        std::string text;
        std::optional<ParsedVersion> parsed;
    };
    // A nullopt row must be refused outright, not read as zeros. In vv2.5.10+7 both letters are
    // dropped and the build fills the fourth place.
    const Case cases[] = {
        {"2.5.10.7", ParsedVersion{2, 5, 10, 7}},
        {"v2.5.10.7", ParsedVersion{2, 5, 10, 7}},
        {"vv2.5.10+7", ParsedVersion{2, 5, 10, 7}},
        {"2.5.10-beta.1", ParsedVersion{2, 5, 10, 0}},
        {"2.5", ParsedVersion{2, 5, 0, 0}},
        {"7", ParsedVersion{7, 0, 0, 0}},
        {" \t2.5.10\n", ParsedVersion{2, 5, 10, 0}},
        {"2.5.10.7.99", ParsedVersion{2, 5, 10, 7}},
        {"2.5.10.7.x", ParsedVersion{2, 5, 10, 7}},
        {"2.5.10+build5", ParsedVersion{2, 5, 10, 0}},
        {"2.5.10++5", ParsedVersion{2, 5, 10, 5}},
        {"2.5.10.7-beta+3", ParsedVersion{2, 5, 10, 7}},
        {"18446744073709551615", ParsedVersion{UINT64_MAX, 0, 0, 0}},
        {"18446744073709551616", std::nullopt},
        {"2..5", std::nullopt},
        {"2.5.", std::nullopt},
        {"2.5.x", std::nullopt},
        {"V2.5", std::nullopt},
        {"+2.5", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_app_version(c.text), c.parsed) << c.text;
}

TEST(VersionRule, ComparesAndGates) {
    EXPECT_TRUE(is_newer_than("2.6.0", "2.5.10"));
    // The suffix is cut before comparing, so both sides are equal, and equal is not newer.
    EXPECT_FALSE(is_newer_than("2.5.10-rc.1", "2.5.10"));
    EXPECT_FALSE(is_newer_than("2.5.10+0", "2.5.10"));
    EXPECT_FALSE(is_newer_than("latest", "2.5.10"));
    EXPECT_TRUE(is_newer_than("v2.5.10.1", "2.5.10"));

    EXPECT_TRUE(below_min_supported("2.5.10.8", "2.5.10.7"));
    EXPECT_FALSE(below_min_supported("2.5.10", "2.5.10.7"));
    EXPECT_FALSE(below_min_supported("2.5.10.7", "2.5.10.7"));
    EXPECT_FALSE(below_min_supported("", "2.5.10.7"));
    EXPECT_FALSE(below_min_supported("latest", "2.5.10.7"));
}

TEST(VersionRule, RolloutMembershipIsStableAndGrowsWithThePercentage) {
    const std::string id = "00112233445566778899aabbccddeeff";
    EXPECT_EQ(rollout_member(id, "seed-a", 50), rollout_member(id, "seed-a", 50));
    EXPECT_FALSE(rollout_member(id, "seed-a", 0));
    // Raising the percentage keeps everyone who was in.
    int members = 0;
    for (int d = 0; d < 200; ++d) {
        std::string device = std::to_string(d);
        // Starts afresh for each device; once it turns true, no higher percentage may give false.
        bool before = false;
        for (std::uint32_t p = 0; p <= 100; ++p) {
            bool now = rollout_member(device, "s", p);
            EXPECT_TRUE(!before || now) << device << " " << p;
            before = now;
        }
        members += rollout_member(device, "s", 30);
    }
    // With 200 devices at 30 percent about 60 are expected; the wide bounds allow for the uneven
    // spread of so small a sample.
    EXPECT_GT(members, 30);
    EXPECT_LT(members, 90);
}

}  // namespace
}  // namespace norvane::updater
