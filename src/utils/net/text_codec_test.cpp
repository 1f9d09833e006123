/*
 * Feeds literal byte strings to the four conversions and compares the exact bytes that come out.
 * Malformed input gets most of the attention: a broken escape stays as written, broken UTF-8 turns
 * into replacement marks, and an unknown character set still yields text.
 */
#include "src/utils/net/text_codec.hpp"

#include <gtest/gtest.h>

namespace norvane::net {
namespace {

TEST(TextCodec, PercentDecodeKeepsBrokenEscapes) {
    EXPECT_EQ(percent_decode("p%40ss%3A"), "p@ss:");
    EXPECT_EQ(percent_decode("100%"), "100%");
    // "zz" is not a pair of hex digits and "%4" ends before its second digit, so nothing here is
    // decoded.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%e4%B8%AD"), "\xE4\xB8\xAD");
}

TEST(TextCodec, Utf8LossyReplacesEachBrokenSequenceOnce) {
    struct Case {
        std::string in, out;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // E4 B8 begins a valid three-byte character, so the cut-off pair becomes one mark. C0 AF, ED
    // A0 80 and F4 90 80 80 go wrong at the first or second byte, so each of their bytes gets its
    // own mark: two, three and four.
    for (const auto& c : {
             Case{"plain", "plain"}, Case{"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
             Case{"a\xFF"
                  "b",
                  "a" + r + "b"},
             Case{"\xE4\xB8", r},  // truncated at the end
             Case{"\xE4\xB8"
                  "x",
                  r + "x"},                            // cut short by an ASCII byte
             Case{"\xC0\xAF", r + r},                  // overlong form
             Case{"\xED\xA0\x80", r + r + r},          // surrogate
             Case{"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
         }) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    }
}

TEST(TextCodec, CharsetParameterIsFoundAnywhereInContentType) {
    EXPECT_EQ(content_type_charset("text/plain; charset=ISO-8859-1"), "iso-8859-1");
    EXPECT_EQ(content_type_charset("text/plain;format=flowed; Charset=\"UTF-8\""), "utf-8");
    EXPECT_EQ(content_type_charset("text/plain"), "");
    EXPECT_EQ(content_type_charset(""), "");
}

TEST(TextCodec, BodyIsDecodedByItsCharset) {
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(decode_body_text("caf\xE9", "iso-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(decode_body_text("\x80", "windows-1252"), "\xE2\x82\xAC");
    EXPECT_EQ(decode_body_text("\xC4\xE3", "gbk"), "\xE4\xBD\xA0");
    EXPECT_EQ(decode_body_text("ok\xFF", ""), "ok" + r);
    // An unknown name gives the same result as an empty one: the body is read as lossy UTF-8.
    EXPECT_EQ(decode_body_text("ok\xFF", "no-such-charset"), "ok" + r);
}

}  // namespace
}  // namespace norvane::net
