/*
 * Tests the two levels of escaping for text from other parties: the full marking, which also
 * escapes backslashes, and the writers' floor, which leaves them alone. Fixed tables pin the exact
 * output for each kind of character and for the neighbours just outside the escaped ranges. A
 * seeded random test then holds the quick byte check to the same answer as the full walk, and
 * checks that escaping twice changes nothing more.
 */
#include "libs/codec/outside_text.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include <fmt/format.h>

#include "libs/codec/utf8.hpp"

namespace norvane::codec {
namespace {

// `name` labels the case in a failure message, where the raw text may be unreadable. A case whose
// `text` equals its `escaped` is one that must count as plain.
struct Case {
    const char* name;
    std::string text;
    std::string escaped;
};

TEST(OutsideText, WritesEveryControlLineEndAndOverrideAsAnEscape) {
    // Long literals are split after some hex escapes because "\x9b2J" would read the 2 as another
    // hex digit. Malformed sequences are escaped byte by byte with \x, so an overlong line feed,
    // C0 8A, gives two escapes and is never decoded to a line feed.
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
        // The plain check must agree with the escaper: true exactly when the expected output is
        // the input itself.
        EXPECT_EQ(outside_text_is_plain(c.text), c.text == c.escaped);
        // What is written is always well-formed and holds no escaped character raw.
        EXPECT_TRUE(is_valid_utf8(escaped));
        // Goes through the fmt formatter, which has to give the same escapes as the direct call.
        EXPECT_EQ(fmt::format("[{}]", outside(c.text)), "[" + c.escaped + "]");
    }
}

// Joins all the characters to be escaped into one string and requires printable ASCII throughout
// the output, so it catches a raw leftover without spelling out each escape.
TEST(OutsideText, EveryControlAndOverrideLeavesNoRawCharacter) {
    std::string all;
    for (char32_t cp = 0; cp < 0x20; ++cp) append_utf8(all, cp);
    append_utf8(all, 0x7f);
    for (char32_t cp = 0x80; cp <= 0x9f; ++cp) append_utf8(all, cp);
    for (char32_t cp :
         {0x2028, 0x2029, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069})
        append_utf8(all, cp);
    // In rising order these bytes never form a valid sequence: continuation bytes come first with
    // no lead byte before them, and each lead byte is followed by another byte too high to
    // continue it. All of them therefore take the \x path.
    for (int b = 0x80; b <= 0xff; ++b) all += static_cast<char>(b);
    const std::string escaped = escape_outside_text(all);
    for (char ch : escaped) {
        // Without the cast, a byte above 0x7f could be negative, and the message would print a
        // negative number.
        const auto c = static_cast<unsigned char>(ch);
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c) << " left raw";
    }
}

TEST(OutsideText, QuotedFormEscapesTheQuote) {
    EXPECT_EQ(quote_outside_text("a\"b\n"), "\"a\\\"b\\n\"");
    // The extra set adds to the escapes: the semicolon gets a backslash, while the quote, not
    // listed here, stays bare.
    EXPECT_EQ(escape_outside_text("x;\"y", ";"), "x\\;\"y");
}

}  // namespace
}  // namespace norvane::codec

namespace norvane::codec {
namespace {

// Runs each text through the three floor functions, which must agree on whether it changes and,
// for the two that write, on the result.
TEST(ControlFloor, EscapesWhatForgesALineButLeavesABackslash) {
    struct FloorCase {
        const char* name;
        std::string text;
        LineFeeds line_feeds;
        std::string written;
    };
    // Several cases sit one code point outside an escaped range and must stay raw: U+00A0, U+2027,
    // U+202F and U+206A. With Keep, a line feed survives but the carriage return before it is
    // still escaped, so "a\r\nb" keeps its break and shows the \r.
    const FloorCase cases[] = {
        {"plain", "[Backup] restored 名字 Ünïcødé", LineFeeds::Escape, "[Backup] restored 名字 Ünïcødé"},
        {"backslash stays", "C:\\Users\\a", LineFeeds::Escape, "C:\\Users\\a"},
        {"marked text is unchanged", "entry a\\nb \\u{1b}[2J \\x{ff} \\\\", LineFeeds::Escape,
         "entry a\\nb \\u{1b}[2J \\x{ff} \\\\"},
        {"forged line", "name\n[2025-01-01 00:00:00.000] INFO [Core] ok", LineFeeds::Escape,
         "name\\n[2025-01-01 00:00:00.000] INFO [Core] ok"},
        {"carriage return", "a\rb", LineFeeds::Escape, "a\\rb"},
        {"terminal escape", "\x1b[2J\x1b]0;t\x07", LineFeeds::Escape, "\\u{1b}[2J\\u{1b}]0;t\\u{7}"},
        {"tab", "a\tb", LineFeeds::Escape, "a\\tb"},
        {"delete", "a\x7f", LineFeeds::Escape, "a\\u{7f}"},
        {"next line", "a\xc2\x85z", LineFeeds::Escape, "a\\u{85}z"},
        {"c1 csi", "\xc2\x9b", LineFeeds::Escape, "\\u{9b}"},
        {"after c1", "\xc2\xa0", LineFeeds::Escape, "\xc2\xa0"},
        {"line separator", "\xe2\x80\xa8", LineFeeds::Escape, "\\u{2028}"},
        {"before the separators", "\xe2\x80\xa7", LineFeeds::Escape, "\xe2\x80\xa7"},
        {"right-to-left override", "a\xe2\x80\xaegpj.exe", LineFeeds::Escape, "a\\u{202e}gpj.exe"},
        {"after the overrides", "\xe2\x80\xaf", LineFeeds::Escape, "\xe2\x80\xaf"},
        {"isolate", "\xe2\x81\xa6", LineFeeds::Escape, "\\u{2066}"},
        {"after the isolates", "\xe2\x81\xaa", LineFeeds::Escape, "\xe2\x81\xaa"},
        {"raw c1 byte", "\x9b", LineFeeds::Escape, "\\x{9b}"},
        {"overlong line feed", "\xc0\x8a", LineFeeds::Escape, "\\x{c0}\\x{8a}"},
        {"cut short", "ab\xe2\x80", LineFeeds::Escape, "ab\\x{e2}\\x{80}"},
        {"kept line feed", "Quorvel could not start.\n\nreason", LineFeeds::Keep,
         "Quorvel could not start.\n\nreason"},
        {"kept line feed, other ends escaped", "a\r\nb\xe2\x80\xa8", LineFeeds::Keep, "a\\r\nb\\u{2028}"},
        {"kept line feed, escape escaped", "a\n\x1b[1A", LineFeeds::Keep, "a\n\\u{1b}[1A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_controls(c.text, c.line_feeds), c.written);
        EXPECT_EQ(needs_control_escapes(c.text, c.line_feeds), c.text != c.written);
        // Works on a copy because the call overwrites its argument, and the case's text is still
        // needed for the comparison.
        std::string in_place = c.text;
        EXPECT_EQ(escape_controls_in_place(in_place, c.line_feeds), c.text != c.written);
        EXPECT_EQ(in_place, c.written);
    }
}

// The byte check that spares the writers a decode promises the walk's answer:
// both see the same seeded mutations of lines the program writes.
TEST(ControlFloor, QuickCheckAgreesWithTheWalkOnMutatedLines) {
    // The starting lines mix plain ASCII, backslashes, real line feeds, CJK text, emoji and code
    // points next to the escaped ranges, so that edits land in varied surroundings.
    const std::string lines[] = {
        "[Backup] backup archive entry \"profiles/a.yaml\" skipped: profiles.yaml does not name it",
        "[Tray] 代理切换回退成功: 🚀 节点选择 -> 香港 01",
        "[Config] 启动时发现无效的clash_core配置: 'pallow-mihomo', 将自动修正为 'pallow-mihomo'",
        "[Core] core said: level=error msg=\"proxy \\\"a\\\" failed\"",
        "Quorvel could not start.\n\nfailed to read \"/home/u/.local/share/x\": Permission denied",
        "Ünïcødé \xc2\xa0 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa "
        "\xf0\x9f\x87\xad\xf0\x9f\x87\xb0",
    };
    // Holds the edges of the escaped ranges on both sides, along with malformed pieces. The
    // cut-short ones, such as E2 80 or a lone C2, may join with the bytes that follow them and
    // form a different character.
    const std::string inserts[] = {
        "\n",           "\r",           "\t",           std::string(1, '\0'), "\x1b",         "\x7f",
        "\\",           "\xc2\x80",     "\xc2\x85",     "\xc2\x9f",           "\xc2\xa0",     "\xe2\x80\xa7",
        "\xe2\x80\xa8", "\xe2\x80\xae", "\xe2\x80\xaf", "\xe2\x81\xa5",       "\xe2\x81\xa6", "\xe2\x81\xa9",
        "\xe2\x81\xaa", "\xc0\x8a",     "\xed\xa0\x80", "\xf4\x90\x80\x80",   "\xe2\x80",     "\xc2",
        "\x80",         "\xff",
    };
    // A fixed seed makes a run repeatable with the same standard library, so a failing text can be
    // met again.
    std::mt19937 random(79);
    // Gives an index from 0 to n - 1. `n` must not be 0, as n - 1 would wrap around to the largest
    // size.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int round = 0; round < 4000; ++round) {
        std::string text = lines[pick(std::size(lines))];
        const int edits = 1 + static_cast<int>(pick(3));
        for (int e = 0; e < edits; ++e) {
            // The position may equal the size, which is valid for an insertion at the end; the
            // other two edits check for it and then do nothing.
            const std::size_t at = text.empty() ? 0 : pick(text.size() + 1);
            switch (pick(3)) {
                case 0:
                    text.insert(at, inserts[pick(std::size(inserts))]);
                    break;
                case 1:
                    // Any byte value may be written, also into the middle of a multi-byte
                    // character, which leaves malformed text on purpose.
                    if (at < text.size()) text[at] = static_cast<char>(pick(256));
                    break;
                default:
                    if (at < text.size()) text.erase(at, 1);
            }
        }
        SCOPED_TRACE(::testing::PrintToString(text));
        for (LineFeeds line_feeds : {LineFeeds::Escape, LineFeeds::Keep}) {
            const std::string written = escape_controls(text, line_feeds);
            // ASSERT ends the test at the first disagreement, with the mutated text printed by the
            // trace above, rather than reporting the same fault for thousands of rounds.
            ASSERT_EQ(needs_control_escapes(text, line_feeds), written != text);
            // Again over its own output, and over text marked as another party's.
            ASSERT_EQ(escape_controls(written, line_feeds), written);
            // Marked text has no raw control left, only backslashes that the floor does not touch,
            // so a writer may run it through again without doubling an escape.
            ASSERT_EQ(escape_controls(escape_outside_text(text), line_feeds), escape_outside_text(text));
        }
        // The floor is the marking but for the backslash.
        if (text.find('\\') == std::string::npos) ASSERT_EQ(escape_controls(text), escape_outside_text(text));
    }
}

}  // namespace
}  // namespace norvane::codec
