#include "libs/codec/ascii.hpp"

#include <gtest/gtest.h>

namespace norvane::codec {
namespace {

TEST(Ascii, HexAndCaseFreeComparison) {
    EXPECT_EQ(hex_lower(std::string_view("\x00\x0a\xff", 3)), "000aff");
    EXPECT_TRUE(ascii_iequals("ABCdef09", "abcDEF09"));
    EXPECT_FALSE(ascii_iequals("abc", "abd"));
    EXPECT_FALSE(ascii_iequals("abc", "abcd"));
    EXPECT_FALSE(ascii_iequals("\xc3\x84", "\xc3\xa4"));  // only ASCII letters fold
}

}  // namespace
}  // namespace norvane::codec
