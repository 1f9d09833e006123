#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libs/codec/base64.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/values/decimal.hpp"

namespace norvane::codec {
namespace {

TEST(Base64, StandardAlphabetWithCanonicalPadding) {
    struct Case {
        std::string plain;
        std::string text;
    };
    std::vector<Case> cases = {{"", ""},
                               {"f", "Zg=="},
                               {"fo", "Zm8="},
                               {"foo", "Zm9v"},
                               {"foob", "Zm9vYg=="},
                               {"fooba", "Zm9vYmE="},
                               {"foobar", "Zm9vYmFy"},
                               {"\xff\xfe\xfd", "//79"},
                               {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.text);
        auto back = base64_decode(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.plain);
    }
    std::vector<std::pair<std::string, std::string>> bad = {
        {"Zg", "Invalid padding"},
        {"Zm9", "Invalid padding"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zm-v", "Invalid symbol 45, offset 2."},
    };
    for (const auto& [text, failure] : bad) {
        auto r = base64_decode(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().render(), failure);
    }
}

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"/run/user/1000/a.sock", true},
        {"\xe4\xb8\xad\xe6\x96\x87", true},  // 中文
        {"\xf0\x9f\x98\x80", true},          // a 4-byte sequence
        {"\xff", false},                     // never in UTF-8
        {"\xe4\xb8", false},                 // cut short
        {"\xc0\xaf", false},                 // overlong "/"
        {"\xed\xa0\x80", false},             // a surrogate
        {"\xf4\x90\x80\x80", false},         // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace norvane::codec
