/*
 * Checks the hash against fixed values, feeding each text whole, byte by byte and in two parts.
 * The results must agree, which covers the carrying of partial words between writes.
 */
#include "src/core/validate/siphash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace norvane::validate {
namespace {

// Reference values: CPython's bytes hash, which is SipHash-1-3 under a zero
// key when PYTHONHASHSEED=0.
TEST(SipHasher13, MatchesReferenceValuesWhateverThePieces) {
    struct Case {
        std::string_view text;
        std::uint64_t hash;
    };
    // Lengths 1, 8 and 24: a tail only, then one and three full words with nothing left in the
    // tail.
    const Case cases[] = {
        {"a", 4644417185603328019ULL},
        {"abcdefgh", 4574395652268504554ULL},
        {"hello world, this is sip", 344045073873479812ULL},
    };
    for (const auto& c : cases) {
        SipHasher13 whole;
        whole.write(c.text);
        EXPECT_EQ(whole.finish(), c.hash) << c.text;
        SipHasher13 pieces;
        for (char ch : c.text) pieces.write_u8(static_cast<std::uint8_t>(ch));
        EXPECT_EQ(pieces.finish(), c.hash) << c.text;
        SipHasher13 split;
        // For "abcdefgh" the parts are 3 and 5 bytes, so the second write completes the word. For
        // "a" the second part is empty and must change nothing.
        std::size_t cut = std::min<std::size_t>(3, c.text.size());
        split.write(c.text.substr(0, cut));
        split.write(c.text.substr(cut));
        EXPECT_EQ(split.finish(), c.hash) << c.text;
    }
}

}  // namespace
}  // namespace norvane::validate
