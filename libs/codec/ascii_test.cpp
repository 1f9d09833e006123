/*
 * Checks hex_lower on zero, small and 0xFF bytes.
 */
#include "libs/codec/ascii.hpp"

#include <gtest/gtest.h>

namespace norvane::codec {
namespace {

TEST(Ascii, LowerCaseHex) {
    // The explicit length keeps the leading NUL in the view.
    EXPECT_EQ(hex_lower(std::string_view("\x00\x0a\xff", 3)), "000aff");
}

}  // namespace
}  // namespace norvane::codec
