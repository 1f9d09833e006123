/*
 * Table-driven checks of the codec helpers: base64 both ways, UTF-8 validation, SHA-256,
 * percent-encoding, IPv6 text and JSON strings. The tables hold literal expected results, so an
 * encoder and its decoder cannot pass by sharing one mistake. Inputs with a NUL byte are built
 * with an explicit length, because a plain literal would end at that byte.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/codec/base64.hpp"
#include "libs/codec/ip_text.hpp"
#include "libs/codec/json_string.hpp"
#include "libs/codec/sha256.hpp"
#include "libs/codec/text.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/values/decimal.hpp"

namespace norvane::codec {
namespace {

// Good texts are run in both directions, then the strict decoder's failure texts are compared word
// for word, then the loose decoder gets input that the strict one refuses. A change to the wording
// of a failure breaks this test.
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
        // Stops the test here on a failed decode, since the next line dereferences the result.
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.plain);
    }
    // "Zh==" has the right length and padding, but 'h' is value 33, binary 100001, and its low
    // four bits lie past the single decoded byte; 'g', value 32, leaves them zero. A bad symbol is
    // named ahead of a bad length: "Zm9v\n" has five characters, as "Zm9vY" has, yet the failure
    // names byte 10 at offset 4.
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
    // The loose reverse: line breaks passed over, bits past the last byte
    // ignored; padding still required.
    const std::vector<std::pair<std::string, std::optional<std::string>>> loose = {
        {"Zh==", "f"},        {"Zm9=", "fo"},         {"Zm\r\n9v\n", "foo"},
        {"Zg", std::nullopt}, {"Zg=a", std::nullopt}, {"Zm 9v", std::nullopt}};
    for (const auto& [text, plain] : loose) {
        auto r = base64_decode_loose(text);
        // Turning the result into an optional lets one comparison cover both success and refusal,
        // with nullopt standing for any failure whatever its text.
        EXPECT_EQ(r ? std::optional<std::string>(*r) : std::nullopt, plain) << text;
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
    // PrintToString is used because several inputs are not valid UTF-8 and would garble the
    // failure message.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Sha256Hex, MatchesKnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string("a\0b", 3)).size(), 64u);
    // Differs from the digest of "ab", so a NUL byte is hashed as data and not dropped.
    EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("ab"));
}

// With an empty `keep` even '/' and '?' are encoded. The bytes "-._~" stay only when the caller
// lists them, and a multi-byte character becomes one upper-case escape for each of its bytes.
TEST(PercentEncode, KeepsLettersDigitsAndTheGivenBytes) {
    struct Case {
        std::string text, keep, encoded;
    };
    const Case cases[] = {
        {"abcXYZ019", "", "abcXYZ019"},       {"a b/c?d", "", "a%20b%2Fc%3Fd"},
        {"6b0f-4c._~", "-._~", "6b0f-4c._~"}, {std::string("\0\xff\x7f", 3), "", "%00%FF%7F"},
        {"\xe4\xb8\xad", "", "%E4%B8%AD"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.keep), c.encoded) << c.text;
}

TEST(Ipv6Text, CompressesTheFirstLongestZeroRun) {
    struct Case {
        std::array<std::uint8_t, 16> bytes;
        std::string text;
    };
    // Bytes left out of an initializer are zero, so {0, 1} is a first piece of 1 followed by seven
    // zero pieces, written "1::".
    const Case cases[] = {
        {{}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 1}, "1::"},
        // Two runs of two: the first is written "::".
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
        // A single zero piece stays.
        {{0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, "1:0:2:3:4:5:6:7"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "::ffff:102:304"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv6_text(c.bytes), c.text);
}

TEST(JsonString, EscapesAndKeepsTheOutputValid) {
    struct Case {
        std::string text, json;
    };
    // DEL (0x7f) is expected raw, as only bytes below 0x20 need an escape in JSON. The surrogate's
    // three bytes give three replacement characters, one per byte and not one for the whole group.
    const Case cases[] = {
        {"", R"("")"},
        {"plain é 😀", R"("plain é 😀")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        // Bytes that are not UTF-8, also cut short at the end.
        {"a\xff"
         "b\xc3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        // Starting with "x" shows that the function appends and leaves earlier content in place.
        std::string out = "x";
        append_json_string(out, c.text);
        EXPECT_EQ(out, "x" + c.json) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace norvane::codec
