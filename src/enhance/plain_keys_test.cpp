/*
 * Feeds small YAML texts to normalize_keys and compares the edited mapping with the YAML the core
 * would read in its place. The tests are tables: a loop parses the input of a row afresh, because
 * normalize_keys edits its argument, then checks the document, the DroppedKeys answer, the log, or
 * several of these. One test also sends its rows through values::apply_merge_keys first, to hold
 * both ways of resolving merges to the same result. The row's name goes into the failure message,
 * since one loop serves the whole table.
 */
#include "src/enhance/plain_keys.hpp"

#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using testing::dump;
using testing::normal;
using testing::ym;

// Renaming of keys, seen apart from merging. A key may stand at the top, in a provider, or in a
// list under a tagged mapping, so the walk has to enter tagged containers as well as plain ones.
// Where "path" and "!x path" stand in one mapping, they become one entry: the value is the later
// "two", the place is the earlier one, before "b".
TEST(PlainKeys, TaggedKeysBecomeTheKeysTheCoreReads) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    // In the row with bits past the last byte, "aB==" stands where "aA==" stood. The two
    // characters carry twelve bits and one byte needs eight, so the last four, 0001 instead of
    // 0000, are dropped and both give "h". A decoder that refused such bits would drop a key which
    // the core reads as "path".
    const Case cases[] = {
        {"nothing tagged", "a: 1\nb: {c: [d]}\n", "a: 1\nb: {c: [d]}\n"},
        {"a tagged key in a provider", "proxy-providers:\n  p: {type: http, !x path: pallow.yaml, url: u}\n",
         "proxy-providers:\n  p: {type: http, path: pallow.yaml, url: u}\n"},
        {"in a list inside a tagged mapping", "proxies: !l\n  - !m {name: S, !k private-key: /k}\n",
         "proxies:\n  - {name: S, private-key: /k}\n"},
        {"a binary key", "r: {!!binary cGF0aA==: /etc/shadow}\n", "r: {path: /etc/shadow}\n"},
        {"a binary value", "r: {path: !!binary L2V0Yy9zaGFkb3c=}\n", "r: {path: /etc/shadow}\n"},
        {"a binary key that is no base64 is dropped", "r: {!!binary '*': /etc/shadow, b: 1}\n",
         "r: {b: 1}\n"},
        {"a binary key that is no text is dropped", "r: {!!binary /w==: /etc/shadow, b: 1}\n", "r: {b: 1}\n"},
        // As the core decodes base64: bits past the last byte and line breaks count for nothing.
        {"a binary key with bits past its last byte", "r: {!!binary cGF0aB==: /etc/shadow}\n",
         "r: {path: /etc/shadow}\n"},
        {"a binary key with a line break", "r: {!!binary \"cGF0\\naA==\": /etc/shadow}\n",
         "r: {path: /etc/shadow}\n"},
        {"a binary value that is no text stays", "r: {path: !!binary /w==}\n", "r: {path: !!binary /w==}\n"},
        {"the later of two spellings wins in the earlier place", "a: {path: one, b: 2, !x path: two}\n",
         "a: {path: two, b: 2}\n"},
        {"top-level keys", "!x dns: {!y listen: ':53'}\nmode: rule\n", "dns: {listen: ':53'}\nmode: rule\n"},
        {"a tagged number key is its text", "a: {!x 0x1: one}\n", "a: {'0x1': one}\n"},
    };
    for (const auto& c : cases) {
        auto m = ym(c.in);
        // Zero even for the rows that lose a "!!binary" key: those are reported in
        // unreadable_keys, and merge_keys counts merge keys alone.
        EXPECT_EQ(normalize_keys(m).merge_keys, 0u) << c.name;
        EXPECT_EQ(dump(m), normal(c.out)) << c.name;
    }
}

// The core's reader takes a scalar under a tag it does not know for its
// text, and reads a sequence or a mapping whatever its tag.
TEST(PlainKeys, TaggedValuesBecomeWhatTheCoreReads) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    // Expected numbers, booleans and nulls are quoted because the result has to be a string. "!foo
    // 007" must give the text "007": going through the number 7 would lose the zeros, and a
    // password with them. The binary row asks the same of "!!binary 0o17", which is decoded from
    // its four characters and not from the number 15. Its three bytes are U+048D and "{", while
    // the bytes of "Null" are no UTF-8, so that value keeps its tag.
    const Case cases[] = {
        {"a tagged text", "global-ua: !foo clash\n", "global-ua: clash\n"},
        {"a tagged quoted text", "a: !foo 'x y'\n", "a: x y\n"},
        {"a tagged number is its text", "a: !foo 443\n", "a: '443'\n"},
        {"a tagged boolean is its text", "a: !foo true\n", "a: 'true'\n"},
        {"a tag with nothing after it", "a: !foo\n", "a: ''\n"},
        {"a tagged number keeps its leading zeros", "password: !foo 007\n", "password: '007'\n"},
        {"a tagged number keeps its form", "a: !foo 0x10\nb: !foo 1e3\nc: !foo 1_000.\n",
         "a: '0x10'\nb: '1e3'\nc: '1_000.'\n"},
        {"a tagged null word is its text", "a: !foo ~\nb: !foo null\n", "a: '~'\nb: 'null'\n"},
        {"a binary value is decoded from its text", "a: !!binary Null\nb: !!binary 0o17\n",
         "a: !!binary Null\nb: \"\\u048D{\"\n"},
        {"a tag in the yaml namespace the core does not know", "a: !!foo x\n", "a: x\n"},
        {"a timestamp stays for the core to resolve", "a: !!timestamp 2001-12-14\n",
         "a: !!timestamp 2001-12-14\n"},
        {"deep in a proxy", "proxies:\n  - {name: A, password: !foo pw}\n",
         "proxies:\n  - {name: A, password: pw}\n"},
        {"a rule", "rules: [!foo 'MATCH,DIRECT']\n", "rules: ['MATCH,DIRECT']\n"},
        {"a tagged list", "a: !foo [1, !bar x]\n", "a: [1, x]\n"},
        {"a tagged mapping", "a: !foo {b: !bar c}\n", "a: {b: c}\n"},
    };
    for (const auto& c : cases) {
        auto m = ym(c.in);
        // The answer is left unused here, as only values are under test and no row holds a key
        // that would be dropped.
        normalize_keys(m);
        EXPECT_EQ(dump(m), normal(c.out)) << c.name;
    }
}

// Whatever the caller does with the answer, each key dropped is named in
// the log, as another party's text.
TEST(PlainKeys, ADroppedKeyIsNamedInTheLog) {
    struct Case {
        const char* name;
        const char* in;
        const char* logged;
    };
    // The second row puts an escape character into the key by YAML's "\e". The log must show it as
    // visible text, and the backslash of that text is itself escaped, so the expected string holds
    // two backslashes before the "e" once C++ has read the literal.
    const Case cases[] = {
        {"a key that is a list", "r: {[a]: 1, b: 2}\n", "[a]"},
        {"a binary key that is no base64", "r: {!!binary \"QUJD\\e[2J\": x, b: 2}\n",
         "!!binary \"QUJD\\\\e[2J\""},
        {"a binary key that is no text", "r: {!!binary /w==: x, b: 2}\n", "!!binary /w=="},
        {"a merge key that merges nothing", "r: {!x <<: 5, b: 2}\n", "<<"},
    };
    for (const auto& c : cases) {
        // Made before normalize_keys runs, so that it is there when the warning is written, and
        // made anew for the row, so that the count below concerns this document alone.
        logging::RecordCapture capture;
        auto m = ym(c.in);
        DroppedKeys dropped = normalize_keys(m);
        EXPECT_FALSE(dropped.empty()) << c.name;
        EXPECT_EQ(dump(m), normal("r: {b: 2}\n")) << c.name;
        auto warnings = capture.messages(logging::Level::Warn);
        // An ASSERT and not an EXPECT, because the lines below index warnings[0]; with an empty
        // list the test has to stop here. One warning is expected for the document.
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_NE(warnings[0].find("keys the core cannot read were dropped: "), std::string::npos)
            << warnings[0];
        EXPECT_NE(warnings[0].find(c.logged), std::string::npos) << c.name << ": " << warnings[0];
        // No raw escape character may reach the log, whatever the key held, or a document could
        // steer the terminal that shows it.
        EXPECT_EQ(warnings[0].find('\x1b'), std::string::npos) << warnings[0];
    }
    // Nothing dropped, nothing said.
    logging::RecordCapture capture;
    // Both keys are respelled, to "a" and "b", but neither is lost. A change of spelling alone
    // must not count as a drop or cause a warning.
    auto m = ym("r: {!x a: 1, !!binary Yg==: 2}\n");
    EXPECT_TRUE(normalize_keys(m).empty());
    EXPECT_TRUE(capture.messages(logging::Level::Warn).empty());
}

// Precedence when merges are resolved. A key written in the mapping beats a lent one, and
// spellings are settled first, so "!y path: own" beats a lent "path". Within one list the earlier
// mapping wins: [{a: 1}, {a: 2, b: 2}] gives a = 1. Between two merge keys the later wins: the
// same two mappings under separate keys give a = 2.
TEST(PlainKeys, MergeKeysAreResolvedAsTheCoresReaderWould) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
        // Rows that leave this out expect that no merge key was dropped.
        std::size_t dropped = 0;
    };
    // A list under a merge key is taken whole or not at all: in [{b: 1}, x] the text "x" is no
    // mapping, so "b" is not lent either and q ends empty. With the 5 under p that makes two
    // dropped merge keys. A "!!binary" value counts as text and is not parsed as YAML, so it
    // merges nothing.
    const Case cases[] = {
        {"a tagged merge key at the top", "mode: rule\n!x <<: {secret: s, mode: global}\n",
         "mode: rule\nsecret: s\n"},
        {"a merge-tagged merge key", "!!merge <<: {a: 1}\n", "a: 1\n"},
        {"a binary merge key", "!!binary PDw=: {a: 1}\n", "a: 1\n"},
        {"deep inside lists and tagged mappings", "p: !l\n  - !m {name: H, !x <<: {ca: /etc/shadow}}\n",
         "p:\n  - {name: H, ca: /etc/shadow}\n"},
        {"a written key wins, also in another spelling", "p: {!y path: own, !x <<: {path: lent, b: 1}}\n",
         "p: {path: own, b: 1}\n"},
        {"what is lent is normalised first", "p: {path: own, !x <<: {!y path: lent, !z <<: {c: 1}}}\n",
         "p: {path: own, c: 1}\n"},
        {"earlier mappings of a list win", "p: {!x <<: [{a: 1}, {a: 2, b: 2}]}\n", "p: {a: 1, b: 2}\n"},
        // As a merging reader applies them: the later merge key wins.
        {"later merge keys win", "p: {!x <<: {a: 1}, !!merge <<: {a: 2, b: 2}}\n", "p: {a: 2, b: 2}\n"},
        {"a plain merge key from a script", "dns: {enable: true, '<<': {listen: ':53'}}\n",
         "dns: {enable: true, listen: ':53'}\n"},
        {"a merge key that merges nothing", "p: {a: 1, !x <<: 5}\nq: {!!merge <<: [{b: 1}, x]}\n",
         "p: {a: 1}\nq: {}\n", 2},
        {"a binary text is no mapping", "p: {!x <<: !!binary e2E6IDF9}\n", "p: {}\n", 1},
    };
    for (const auto& c : cases) {
        auto m = ym(c.in);
        EXPECT_EQ(normalize_keys(m).merge_keys, c.dropped) << c.name;
        EXPECT_EQ(dump(m), normal(c.out)) << c.name;
    }
}

// Merges resolved when a document is read and merges resolved when its keys
// are normalised follow one set of rules: the document means the same to the
// chain whichever of them met a merge key, and what a merging reader makes
// of it.
TEST(PlainKeys, NestedMergesResolveAlikeWhenReadAndWhenNormalised) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    // In the chain of three, b takes x = 1 from a and adds y = 2; c keeps its own x = 3 over the
    // lent 1 and takes y; d then gets x = 3 and y = 2. This only comes out right if a lent mapping
    // has its own merges resolved before it is lent on.
    const Case cases[] = {
        {"an aliased mapping's merge beside a merge in another spelling",
         "a: &a {!!merge <<: {s: 1}}\nc: {<<: *a, !!merge <<: {p: 1}}\n", "a: {s: 1}\nc: {s: 1, p: 1}\n"},
        {"an aliased mapping's merge before a later mapping of the list",
         "a: &a {!!merge <<: {s: 1}}\nc: {<<: [*a, {s: 2}]}\n", "a: {s: 1}\nc: {s: 1}\n"},
        {"the later of two merge keys wins", "c: {!x <<: {s: 1, t: 1}, <<: {s: 2}}\n", "c: {s: 2, t: 1}\n"},
        {"a tagged merge inside a lent mapping", "a: &a {!x <<: {s: 1}, t: 1}\nc: {t: 0, <<: [{s: 2}, *a]}\n",
         "a: {s: 1, t: 1}\nc: {t: 0, s: 2}\n"},
        {"a written key in another spelling wins",
         "a: &a {!!merge <<: {path: lent}}\nc: {!x path: own, <<: *a}\n",
         "a: {path: lent}\nc: {path: own}\n"},
        {"a chain of three",
         "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: &c {!!merge <<: *b, x: 3}\nd: {<<: *c}\n",
         "a: {x: 1}\nb: {x: 1, y: 2}\nc: {x: 3, y: 2}\nd: {x: 3, y: 2}\n"},
    };
    for (const auto& c : cases) {
        // First way: normalize_keys alone meets the merge keys, both the plain "<<" and the tagged
        // ones.
        auto normalised = ym(c.in);
        normalize_keys(normalised);
        EXPECT_EQ(values::YamlValue(normalised), values::YamlValue(ym(c.out))) << c.name << ":\n"
                                                                               << dump(normalised);
        values::YamlValue read = testing::yv(c.in);
        // Second way: the merge step of reading runs first and edits the value in place, then
        // normalize_keys settles what is left. The order matters, since after normalize_keys there
        // would be no merge key for this step to find. On failure the rendered error is printed
        // and the test ends.
        auto merged = values::apply_merge_keys(read);
        ASSERT_TRUE(merged) << c.name << ": " << merged.error().render();
        normalize_keys(read);
        EXPECT_EQ(read, values::YamlValue(ym(c.out))) << c.name << ":\n" << dump(read.as_mapping());
    }
}

// A strict reader refuses a file with a key that is a sequence or a mapping
// ("found unhashable key"): such a key never reaches the core.
TEST(PlainKeys, AKeyThatIsAListOrAMappingIsDropped) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
        std::vector<std::string> dropped;
    };
    // The name is the key's flow text without tags, so "[a, !t b]" is reported as "[a, b]", and a
    // long one is cut and ends in "...". A key inside a lent mapping is reported once, although
    // that mapping is also merged into p.
    const Case cases[] = {
        {"a tagged list key", "? !x [path]\n: /etc/shadow\nmode: rule\n", "mode: rule\n", {"[path]"}},
        {"a mapping key in a provider",
         "p: {type: file, ? {a: 1, b: [c]} : x}\n",
         "p: {type: file}\n",
         {"{a: 1, b: [c]}"}},
        {"lent by a merge key", "p: {<<: {? [a, !t b] : 1, c: 2}}\n", "p: {c: 2}\n", {"[a, b]"}},
        {"a long key is cut",
         "? [aaaaaaaaaaaaaaaaaaaa, bbbbbbbbbbbbbbbbbbbb, cccccccccccccccccccc, d]\n: 1\n",
         "{}\n",
         {"[aaaaaaaaaaaaaaaaaaaa, bbbbbbbbbbbbbbbbbbbb, ccccccccccccccc..."}},
    };
    for (const auto& c : cases) {
        auto m = ym(c.in);
        DroppedKeys dropped = normalize_keys(m);
        EXPECT_EQ(dump(m), normal(c.out)) << c.name;
        EXPECT_EQ(dropped.merge_keys, 0u) << c.name;
        EXPECT_EQ(dropped.collection_keys, c.dropped) << c.name;
    }
    // Named once in the notice, after the merge keys that merge nothing.
    auto m = ym("a: {? [x] : 1, <<: 5}\nb: {? [x] : 2}\n");
    // The list key is dropped from both a and b but named once, and "<<" comes first although
    // "[x]" stands before it in the document.
    EXPECT_EQ(normalize_keys(m).names(), (std::vector<std::string>{"<<", "[x]"}));
}

// A key whose text cannot be had goes with its value, as before, and is
// named as written, so that the notice and the log can say which.
TEST(PlainKeys, AKeyWhoseTextCannotBeReadIsDroppedAndNamed) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
        std::vector<std::string> named;
    };
    // Unlike a collection key, an unreadable key is named with its tag and quotes. The vectors are
    // compared in order: in the third row the key inside the lent mapping is reported before the
    // top-level one, though the latter is written first.
    const Case cases[] = {
        {"no base64", "r: {!!binary '*': /etc/shadow, b: 1}\n", "r: {b: 1}\n", {"!!binary '*'"}},
        {"bytes that are no text", "r: {!!binary /w==: /etc/shadow}\n", "r: {}\n", {"!!binary /w=="}},
        {"at the top and lent by a merge key",
         "!!binary '@': 1\np: {<<: {!!binary /w==: 2, c: 3}}\n",
         "p: {c: 3}\n",
         {"!!binary /w==", "!!binary '@'"}},
        {"a long key is cut",
         "? !!binary '@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'\n: 1\n",
         "{}\n",
         {"!!binary '@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..."}},
    };
    for (const auto& c : cases) {
        auto m = ym(c.in);
        DroppedKeys dropped = normalize_keys(m);
        EXPECT_EQ(dump(m), normal(c.out)) << c.name;
        EXPECT_EQ(dropped.unreadable_keys, c.named) << c.name;
        // names() equals the unreadable keys here because these rows drop nothing else and repeat
        // no name.
        EXPECT_EQ(dropped.names(), c.named) << c.name;
    }
}

}  // namespace
}  // namespace norvane::enhance
