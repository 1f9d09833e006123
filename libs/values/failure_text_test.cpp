/*
 * Pins down the exact wording of quoted text in failure messages. Tables of input and expected
 * output go through quote_text and found_string_prefix, and one direct call covers
 * quote_with_escapes with a callback that the caller supplies.
 */
#include "libs/values/failure_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace norvane::values {
namespace {

TEST(QuoteText, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string text, quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain é", R"("plain é")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\0", 1), R"("\u{0}")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        // What another party chose never ends the line or turns the text around.
        {"\xc2\x9b\xe2\x80\xae\xff", R"("\u{9b}\u{202e}\x{ff}")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_text(c.text), c.quoted) << c.quoted;
}

TEST(QuoteText, OtherControlsAreLeftToTheCaller) {
    auto hex = [](std::string& out, unsigned char c) { out += fmt::format("\\x{:02x}", c); };
    // The explicit length 6 keeps the bytes after the embedded NUL. NUL, 0x1b and 0x7f reach the
    // callback, while the quote and the newline keep their short escapes.
    EXPECT_EQ(quote_with_escapes(std::string("a\0\x1b\x7f\"\n", 6), hex), R"("a\x00\x1b\x7f\"\n")");
}

}  // namespace
}  // namespace norvane::values

namespace norvane::values {
namespace {

TEST(FoundText, LongTextsAreQuotedByAShortPrefix) {
    struct Case {
        std::string_view text;
        std::string_view found;
    };
    // The cut falls after 16 characters of input, before escaping: the last case has 17, so it
    // loses the `i` and keeps all eight escaped quotes.
    const Case cases[] = {
        {"", R"(string "")"},
        {"0.0.0.0/0", R"(string "0.0.0.0/0")"},
        {"sixteen chars ok", R"(string "sixteen chars ok")"},
        {"correct-horse-battery-staple", R"(string "correct-horse-ba"...)"},
        // Characters, not bytes: a multi-byte character is never cut.
        {"密码密码密码密码密码密码密码密码密码", R"(string "密码密码密码密码密码密码密码密码"...)"},
        {"a\"b\"c\"d\"e\"f\"g\"h\"i", R"(string "a\"b\"c\"d\"e\"f\"g\"h\""...)"},
    };
    for (const auto& c : cases) EXPECT_EQ(found_string_prefix(c.text), c.found) << c.text;
}

}  // namespace
}  // namespace norvane::values
