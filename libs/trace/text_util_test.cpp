#include "libs/trace/text_util.hpp"

#include <gtest/gtest.h>

namespace norvane::trace {
namespace {

TEST(TextUtil, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {" \t\n\r\v\fdebug\x20", "debug"},
        {"\u00a0\u2003app=debug\u3000\u2029", "app=debug"},
        {"\u200bword", "\u200bword"},  // zero-width space is not white space
        {"in side", "in side"},
        {"   ", ""},
        {"\xff debug ", "\xff debug"},  // an invalid byte stops the trimming
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(TextUtil, RecognisesValidUtf8) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"日本語 é \U0001F600", true},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\x80", false},              // stray continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid);
}

}  // namespace
}  // namespace norvane::trace
