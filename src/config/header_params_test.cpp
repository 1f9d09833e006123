/*
 * Checks the header lookups against a table and the default profile name against three inputs.
 * Each row runs through both the numeric and the text lookup, so it also pins down where the two
 * differ on the same header.
 */
#include "src/config/header_params.hpp"

#include <gtest/gtest.h>

namespace norvane::config {
namespace {

// One header and key with the result expected from each lookup; nullopt means nothing was found,
// which is not the same as an empty text.
struct ParamCase {
    const char* header;
    const char* name;
    std::optional<std::uint64_t> number;
    std::optional<std::string> text;
};

TEST(HeaderParamsTest, ReadsTheFirstMatchingPiece) {
    const char* usage = "upload=1234; download=5678; total=10737418240; expire=1700000000";
    // The two long "upload" numbers sit on either side of the 64-bit limit: 18446744073709551615
    // still reads, one more overflows and gives no number, yet the text lookup returns both
    // unchanged.
    const ParamCase cases[] = {
        {usage, "upload", 1234, "1234"},
        {usage, "download", 5678, "5678"},
        {usage, "total", 10737418240ULL, "10737418240"},
        {usage, "expire", 1700000000, "1700000000"},
        {"upload=abc; upload=12", "upload", 12, "abc"},
        {"upload=-5", "upload", std::nullopt, "-5"},
        {"upload=", "upload", std::nullopt, ""},
        {"upload=+7", "upload", 7, "+7"},
        {"upload=18446744073709551615", "upload", 18446744073709551615ULL, "18446744073709551615"},
        {"upload=18446744073709551616", "upload", std::nullopt, "18446744073709551616"},
        {"upload= 7", "upload", std::nullopt, " 7"},
        {"Upload=1", "upload", std::nullopt, std::nullopt},
        {"filename =a", "filename", std::nullopt, std::nullopt},
        {"attachment; filename*=UTF-8''a.yaml; filename=b.yaml", "filename*", std::nullopt, "UTF-8''a.yaml"},
        {"attachment; filename=\"b.yaml\"", "filename", std::nullopt, "\"b.yaml\""},
        {"k=a=b", "k", std::nullopt, "a=b"},
        {"total=5", "total", 5, "5"},
        {"", "upload", std::nullopt, std::nullopt},
        {";;", "upload", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_header_param(c.header, c.name), c.number) << c.header << " / " << c.name;
        EXPECT_EQ(parse_header_params(c.header, c.name), c.text) << c.header << " / " << c.name;
    }
}

TEST(HeaderParamsTest, DefaultRemoteProfileName) {
    EXPECT_EQ(default_remote_profile_name(std::nullopt), "Remote File");
    // An empty name counts as given, so the default does not replace it.
    EXPECT_EQ(default_remote_profile_name(""), "");
    EXPECT_EQ(default_remote_profile_name("Mine"), "Mine");
}

}  // namespace
}  // namespace norvane::config
