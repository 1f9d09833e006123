#include "libs/codec/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "libs/codec/utf8.hpp"

namespace norvane::codec {
namespace {

struct Case {
    const char* name;
    std::string text;
    std::string escaped;
};

TEST(OutsideText, WritesEveryControlLineEndAndOverrideAsAnEscape) {
    const Case cases[] = {
        {"plain", "profile-1 Ünïcødé 名字", "profile-1 Ünïcødé 名字"},
        {"backslash", "a\\u{1b}", "a\\\\u{1b}"},
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"nul", std::string("a\0b", 3), "a\\u{0}b"},
        {"escape", "\x1b]0;T\x07", "\\u{1b}]0;T\\u{7}"},
        {"unit separator", "\x1f", "\\u{1f}"},
        {"delete", "\x7f", "\\u{7f}"},
        {"c1 first", "\xc2\x80", "\\u{80}"},
        {"next line", "\xc2\x85", "\\u{85}"},
        {"c1 csi",
         "\xc2\x9b"
         "2J",
         "\\u{9b}2J"},
        {"c1 osc", "\xc2\x9d", "\\u{9d}"},
        {"c1 last", "\xc2\x9f", "\\u{9f}"},
        {"after c1", "\xc2\xa0", "\xc2\xa0"},
        {"line separator", "\xe2\x80\xa8", "\\u{2028}"},
        {"paragraph separator", "\xe2\x80\xa9", "\\u{2029}"},
        {"left-to-right embedding", "\xe2\x80\xaa", "\\u{202a}"},
        {"right-to-left embedding", "\xe2\x80\xab", "\\u{202b}"},
        {"pop directional formatting", "\xe2\x80\xac", "\\u{202c}"},
        {"left-to-right override", "\xe2\x80\xad", "\\u{202d}"},
        {"right-to-left override", "a\xe2\x80\xaegpj.exe", "a\\u{202e}gpj.exe"},
        {"left-to-right isolate", "\xe2\x81\xa6", "\\u{2066}"},
        {"right-to-left isolate", "\xe2\x81\xa7", "\\u{2067}"},
        {"first strong isolate", "\xe2\x81\xa8", "\\u{2068}"},
        {"pop directional isolate", "\xe2\x81\xa9", "\\u{2069}"},
        {"raw c1 byte",
         "\x9b"
         "2J",
         "\\x{9b}2J"},
        {"overlong line feed", "\xc0\x8a", "\\x{c0}\\x{8a}"},
        {"overlong escape in three bytes", "\xe0\x80\x9b", "\\x{e0}\\x{80}\\x{9b}"},
        {"overlong csi", "\xc1\x9b", "\\x{c1}\\x{9b}"},
        {"surrogate", "\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
        {"past the last code point", "\xf4\x90\x80\x80", "\\x{f4}\\x{90}\\x{80}\\x{80}"},
        {"cut short", "ab\xe2\x80", "ab\\x{e2}\\x{80}"},
        {"stray continuation", "\x80", "\\x{80}"},
        {"highest byte", "\xff", "\\x{ff}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string escaped = escape_outside_text(c.text);
        EXPECT_EQ(escaped, c.escaped);
        EXPECT_EQ(outside_text_is_plain(c.text), c.text == c.escaped);
        // What is written is always well-formed and holds no escaped character raw.
        EXPECT_TRUE(is_valid_utf8(escaped));
        EXPECT_EQ(fmt::format("[{}]", outside(c.text)), "[" + c.escaped + "]");
    }
}

TEST(OutsideText, EveryControlAndOverrideLeavesNoRawCharacter) {
    std::string all;
    for (char32_t cp = 0; cp < 0x20; ++cp) append_utf8(all, cp);
    append_utf8(all, 0x7f);
    for (char32_t cp = 0x80; cp <= 0x9f; ++cp) append_utf8(all, cp);
    for (char32_t cp :
         {0x2028, 0x2029, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069})
        append_utf8(all, cp);
    for (int b = 0x80; b <= 0xff; ++b) all += static_cast<char>(b);
    const std::string escaped = escape_outside_text(all);
    for (char ch : escaped) {
        const auto c = static_cast<unsigned char>(ch);
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c) << " left raw";
    }
}

TEST(OutsideText, QuotedFormEscapesTheQuote) {
    EXPECT_EQ(quote_outside_text("a\"b\n"), "\"a\\\"b\\n\"");
    EXPECT_EQ(escape_outside_text("x;\"y", ";"), "x\\;\"y");
}

}  // namespace
}  // namespace norvane::codec
