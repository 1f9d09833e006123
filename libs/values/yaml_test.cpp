/*
 * Checks that YAML text reads into the expected values or fails with the expected words and
 * position, and that written values read back equal. Most reading tests go through parse_ok or
 * parse_error, and most writing tests make a round trip through write_yaml_mapping or
 * write_yaml_value and parse_yaml_value. Tests about memory generate documents full of anchors and
 * aliases and read them in a forked child, which reports its own peak and outcome through a pipe.
 * Merge keys are tested as a separate step on values already read.
 */
#include "libs/values/yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "libs/values/scalar.hpp"

namespace norvane::values {
namespace {

// A failed read is recorded without stopping the test, and a null value stands in, so the
// remaining cases of a table still run.
YamlValue parse_ok(std::string_view text) {
    auto v = parse_yaml_value(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().render());
    return v ? *v : YamlValue();
}

// Returns the rendered failure with its position. A text that reads after all gives an empty
// string, so the caller's comparison fails as well.
std::string parse_error(std::string_view text, const YamlReadLimits& limits = {}) {
    auto v = parse_yaml_value(text, limits);
    EXPECT_FALSE(v) << text;
    return v ? std::string() : v.error().render();
}

// Repeats all openings, then all closings: nested(2, "[", "]") is `[[]]`. With "{a: " each level
// is the value of the key around it, and the innermost value is left empty.
std::string nested(int levels, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

// 10^399 written with a negative exponent: too large for a double all the same.
const std::string kHugeWithNegativeExponent = "1" + std::string(400, '0') + "e-1";

// Each text is a whole document, so its root is the scalar under test.
TEST(YamlRead, PlainScalarsResolveByTheCoreSchema) {
    double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        YamlValue expected;
    };
    // The rows sit at the edges of the rules. 18446744073709551615 is the largest unsigned 64-bit
    // integer, and one more stays text instead of losing digits as a double. A leading zero makes
    // `007` text, while `0o17` is 15 and `0x1F` is 31. Too large an exponent stays text, but
    // `1e-400` underflows to 0.0. Quotes keep a scalar as text unless a tag such as `!!int` asks
    // for a number.
    std::vector<Case> cases = {
        {"", YamlValue()},
        {"~", YamlValue()},
        {"null", YamlValue()},
        {"Null", YamlValue()},
        {"NULL", YamlValue()},
        {"nULL", YamlValue("nULL")},
        {"true", YamlValue(true)},
        {"True", YamlValue(true)},
        {"FALSE", YamlValue(false)},
        {"yes", YamlValue("yes")},
        {"0", YamlValue(0)},
        {"-0", YamlValue(0)},
        {"+8080", YamlValue(8080)},
        {"0x1F", YamlValue(31)},
        {"0o17", YamlValue(15)},
        {"0b101", YamlValue(5)},
        {"0X1F", YamlValue("0X1F")},
        {"-0x10", YamlValue(std::int64_t{-16})},
        {"007", YamlValue("007")},
        {"-007", YamlValue("-007")},
        {"18446744073709551615", YamlValue(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", YamlValue("18446744073709551616")},
        {"-9223372036854775808", YamlValue(std::numeric_limits<std::int64_t>::min())},
        {"1.0", YamlValue(1.0)},
        {"1.", YamlValue(1.0)},
        {".5", YamlValue(0.5)},
        {"1e3", YamlValue(1000.0)},
        {"-1.5E-2", YamlValue(-0.015)},
        {".inf", YamlValue(inf)},
        {"-.Inf", YamlValue(-inf)},
        {"1e400", YamlValue("1e400")},
        {kHugeWithNegativeExponent.c_str(), YamlValue(kHugeWithNegativeExponent)},
        {"1e-400", YamlValue(0.0)},
        {"1_000", YamlValue("1_000")},
        {"1.1.1.1", YamlValue("1.1.1.1")},
        {"'true'", YamlValue("true")},
        {"\"007\"", YamlValue("007")},
        {"!!str 5", YamlValue("5")},
        {"!!int '5'", YamlValue(5)},
        {"!!float 1", YamlValue(1.0)},
        // The non-specific tag resolves a plain scalar as the core does.
        {"! true", YamlValue(true)},
        {"! 0x10", YamlValue(16)},
        {"!", YamlValue()},
        {"! 'true'", YamlValue("true")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ok(c.text), c.expected) << c.text;
    }
    // Looks at the double itself, so the check does not rest on how YamlValue compares NaN.
    EXPECT_TRUE(std::isnan(parse_ok(".NaN").as_float()));
}

TEST(YamlRead, OtherTagsGiveTaggedValues) {
    YamlValue v = parse_ok("a: !custom 5\nb: !!binary aGk=\nc: !seq [1]\n");
    const YamlMapping& m = v.as_mapping();
    // The text as written, as the core keeps it under a tag it does not resolve.
    EXPECT_EQ(*m.find("a"), YamlValue::tagged("!custom", "5"));
    // The parser expands the `!!` shorthand, so the stored tag is the full one and not what the
    // document spells.
    EXPECT_EQ(m.find("b")->as_tagged().tag, "tag:yaml.org,2002:binary");
    // Only the sequence is wrapped: the untagged 1 inside it still resolves to a number.
    EXPECT_EQ(*m.find("c"), YamlValue::tagged("!seq", YamlSequence{1}));
}

TEST(YamlRead, MappingsKeepTheirOrderAndAnyKeyKind) {
    YamlValue v = parse_ok("z: 1\na: 2\n1: int\n? [x]\n: seq\n~: null key\n");
    const YamlMapping& m = v.as_mapping();
    // Stops the test on a wrong count, before the keys are fetched by index.
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m.key_at(0), YamlValue("z"));
    EXPECT_EQ(m.key_at(1), YamlValue("a"));
    EXPECT_EQ(m.key_at(2), YamlValue(1));
    EXPECT_EQ(m.key_at(3), YamlValue(YamlSequence{"x"}));
    // `~` as a key is the null value, not the text "~".
    EXPECT_EQ(m.key_at(4), YamlValue());
}

TEST(YamlRead, FailuresNameWhatAndWhere) {
    struct Case {
        const char* text;
        const char* error;
    };
    std::vector<Case> cases = {
        {"a: 1\nb: 2\na: 3\n", "duplicate entry with key \"a\" at line 3 column 1"},
        {"x:\n  1: a\n  1: b\n", "duplicate entry with key 1 at line 3 column 3"},
        {"a: *nope\n", "unknown anchor at line 1 column 4"},
        {"a: 1\n---\nb: 2\n",
         "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
        {"a: [1, 2\n",
         "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 "
         "column 4"},
        {"a: b: c\n", "mapping values are not allowed in this context at line 1 column 5"},
        {"a: 'x\n",
         "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column "
         "4"},
        {"a: !!bool yes\n", "invalid value: string \"yes\", expected a boolean at line 1 column 4"},
        {"a: \"\\xZZ\"\n",
         "did not find expected hexdecimal number at line 1 column 7, while parsing a quoted scalar at line "
         "1 column 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    }
}

TEST(YamlRead, NestingIsLimitedTo128Levels) {
    // The last permitted depth. One bracket more fails at column 129, the place of the bracket
    // that goes too far.
    EXPECT_TRUE(parse_yaml_value(nested(128, "[", "]")));
    EXPECT_EQ(parse_error(nested(129, "[", "]")), "recursion limit exceeded at line 1 column 129");
    // Here rfind with position 0 can only match at the very start, so it yields 0 exactly when the
    // message begins with these words. The same prefix check is used below wherever the position
    // does not matter.
    EXPECT_EQ(parse_error(nested(100000, "{a: ", "}")).rfind("recursion limit exceeded", 0), 0u);
}

TEST(YamlRead, AliasesCopyTheAnchoredValue) {
    YamlValue v = parse_ok("base: &b {k: v, n: [1, 2]}\ncopy: *b\nscalar: &s hi\nagain: *s\n");
    const YamlMapping& m = v.as_mapping();
    // The copy is equal in content, including its nested list; the alias leaves no trace in the
    // value.
    EXPECT_EQ(*m.find("copy"), *m.find("base"));
    EXPECT_EQ(*m.find("again"), YamlValue("hi"));
}

// Ten lines, `a` to `j`, each listing the one before ten times: `a` holds 10 texts, `b` stands for
// 100, and `j` would stand for 10^10.
TEST(YamlRead, AliasBombFailsFast) {
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c) {
        bomb += std::string(1, c) + ": &" + c + " [";
        // Puts a comma before every alias but the first, giving `*a, *a, ...`.
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
        bomb += "]\n";
        prev = c;
    }
    // At a factor of 100 the read stops early. The lines `a` to `c` replay 2696 events, counting
    // the copies their anchors keep. The list `c` weighs 1222, so the second alias in line `d`
    // brings the sum to 5140, above the 4600 that 46 events allow.
    std::string err = parse_error(bomb);
    EXPECT_EQ(err.rfind("repetition limit exceeded at line", 0), 0u) << err;
    // Modest reuse stays well inside the budget.
    EXPECT_TRUE(parse_yaml_value("a: &a [1, 2, 3]\nb: [*a, *a, *a, *a]\n"));
}

// A document that is not large but whose aliases are: an anchored mapping
// of `keys` keys and a list of `aliases` aliases of it.
std::string deep_linked(int keys, int aliases) {
    // The anchored mapping weighs two events for each key plus its start and end, so 50000 keys
    // make 100,002 events.
    std::string s = "a: &a\n";
    for (int i = 0; i < keys; ++i) s += fmt::format("  k{}: {}\n", i, i);
    s += "b:\n";
    for (int i = 0; i < aliases; ++i) s += "  - *a\n";
    return s;
}

// Below 100 times the document's events, aliases may still expand to no more
// than about as much as the largest profile holds.
TEST(YamlRead, WhatAliasesExpandToIsBoundedInAll) {
    struct Case {
        int keys, aliases;
        bool reads;
    };
    // The anchor's own copy counts too. 15 aliases of 50000 keys replay 16 × 100,002, about 1.6
    // million events, and 25 replay about 2.6 million. The last case comes to 96 × 200,002, about
    // 19.2 million, still under a hundred times its 200,000 or so events. So the refusals come
    // from the fixed bounds and not from the factor.
    for (Case c : {Case{50000, 15, true}, Case{50000, 25, false}, Case{100000, 95, false}}) {
        auto v = parse_yaml_value(deep_linked(c.keys, c.aliases));
        EXPECT_EQ(v.has_value(), c.reads) << c.keys << " keys, " << c.aliases << " aliases";
        if (!v) {
            EXPECT_EQ(v.error().render().rfind("repetition limit exceeded at line", 0), 0u)
                << v.error().render();
        }
    }
}

// The peak resident memory of a child process that reads `text` as a
// profile is read, merge keys applied; and how the read ended.
struct PeakRead {
    // Stays -1 when the child could not be started or reported nothing. The tests require a
    // positive number before they trust the outcome.
    long peak_kib = -1;
    std::string outcome;
};

// Linux lists a process's highest resident memory as VmHWM, in KiB.
long vm_hwm_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Cuts off the six characters of the label; stol skips the blanks that follow and stops at
        // the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Peak memory belongs to a whole process, so a read in the test runner would be measured together
// with every test before it. A fork gives each read a process of its own, and the pipe brings the
// result back.
PeakRead read_in_child(const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid < 0) return {};
    // The child must leave through _exit below and never return, or the test run would go on in
    // two processes.
    if (pid == 0) {
        close(fds[0]);
        // The peak so far is the test runner's; this read's starts here.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        auto v = parse_yaml_value(text);
        std::string outcome = "read";
        if (!v) {
            outcome = v.error().render();
        } else if (auto s = apply_merge_keys(*v); !s) {
            outcome = s.error().render();
        }
        // Measured while the value is still alive. The number comes first and the outcome last,
        // because the outcome contains spaces.
        std::string report = fmt::format("{} {}", vm_hwm_kib(), outcome);
        ssize_t n = write(fds[1], report.data(), report.size());
        // Ends the child without running exit handlers or flushing stdio buffers inherited from
        // the test runner, which would otherwise print its pending output twice.
        _exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    // The parent has to give up its own write end: as long as one is open, the read loop never
    // sees the end of the pipe.
    close(fds[1]);
    std::string report;
    char buf[4096];
    // Drains the pipe before waiting, so a child with a long report cannot block on a full pipe
    // while the parent waits for it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Collects the finished child, so that no zombie process is left behind.
    waitpid(pid, &status, 0);
    PeakRead out;
    std::istringstream in(report);
    in >> out.peak_kib;
    // Skips the separating space and takes the rest of the line, spaces included.
    std::getline(in >> std::ws, out.outcome);
    return out;
}

// A 1.5 MB subscription whose aliases would expand to over a gigabyte is
// refused while it is still small in memory.
TEST(YamlRead, ADeepLinkedProfileIsRefusedWithinAModestPeak) {
    std::string text = deep_linked(100000, 95);
    // Guards the premise: the test is about a document of real size, so a generator that came to
    // write less would make it pointless.
    ASSERT_GT(text.size(), 1'400'000u);
    PeakRead peak = read_in_child(text);
    ASSERT_GT(peak.peak_kib, 0) << "no report from the child";
    EXPECT_EQ(peak.outcome.rfind("repetition limit exceeded at line", 0), 0u) << peak.outcome;
    // The peak is in KiB, so this is 300 MiB.
    EXPECT_LT(peak.peak_kib, 300 * 1024) << peak.outcome;
}

// Few events, each a long text: the aliases' bound weighs what they copy,
// not only how many values.
TEST(YamlRead, LongTextsAliasedManyTimesAreRefusedWithinAModestPeak) {
    // 40,000 aliases of 10,000 bytes would copy 400 MB. A scalar counts as just one event, so the
    // event bounds let all of that pass and the byte bound has to stop it. The 100 aliases of the
    // last case copy about 1 MB and must read.
    std::string text(10'000, 'x');
    std::string tag = "!" + text;
    struct Case {
        const char* name;
        std::string anchored;
        int aliases;
        bool reads;
    };
    // Text, key and tag each get a case, because all three are copied with every alias. The long
    // key uses the explicit `? ` form, since an implicit key may not be longer than 1024
    // characters.
    const Case cases[] = {
        {"a long scalar", "\"" + text + "\"", 40'000, false},
        {"a long key", "{? " + text + " : 1}", 40'000, false},
        {"a long tag", tag + " 1", 40'000, false},
        {"a long scalar reused modestly", "\"" + text + "\"", 100, true},
    };
    for (const auto& c : cases) {
        std::string doc = "a: &a " + c.anchored + "\nb:\n";
        // The items stand at the same indentation as their key `b`, which block style permits for
        // sequences.
        for (int i = 0; i < c.aliases; ++i) doc += "- *a\n";
        PeakRead peak = read_in_child(doc);
        ASSERT_GT(peak.peak_kib, 0) << c.name << ": no report from the child";
        if (c.reads) {
            EXPECT_EQ(peak.outcome, "read") << c.name;
        } else {
            EXPECT_EQ(peak.outcome.rfind("repetition limit exceeded at line", 0), 0u)
                << c.name << ": " << peak.outcome;
        }
        // Holds for the case that reads as well as for those refused.
        EXPECT_LT(peak.peak_kib, 300 * 1024) << c.name << ": " << peak.outcome;
    }
}

// Every anchor keeps a copy of its node: anchors nested in anchors would
// copy a small document once for each level.
TEST(YamlRead, NestedAnchorsAreRefusedWithinAModestPeak) {
    // With the root mapping this makes 81 open collections, below the bound of 128, so the nesting
    // limit cannot be what refuses the document.
    constexpr int levels = 80;
    std::string doc = "a: ";
    for (int i = 0; i < levels; ++i) doc += fmt::format("&a{} [", i);
    doc += "1";
    // The innermost list holds 150,000 numbers, and each of the 80 anchors around it would keep a
    // copy. That comes to about 12 million events, under a hundred times the document's own
    // 150,000, so a fixed bound must step in. There is not one alias in the text.
    for (int i = 1; i < 150'000; ++i) doc += ",1";
    doc += std::string(levels, ']') + "\n";
    PeakRead peak = read_in_child(doc);
    ASSERT_GT(peak.peak_kib, 0) << "no report from the child";
    EXPECT_EQ(peak.outcome.rfind("repetition limit exceeded at line", 0), 0u) << peak.outcome;
    EXPECT_LT(peak.peak_kib, 300 * 1024) << peak.outcome;
    // A few anchors nested in one another read as before.
    EXPECT_TRUE(parse_yaml_value("a: &a {b: &b {c: &c [1, 2]}}\nd: [*a, *b, *c]\n"));
}

TEST(YamlRead, BinaryAndTruncatedInputFailsCleanly) {
    // The lengths are given because these strings hold NUL bytes, at which construction from a
    // bare literal would stop. The last input ends in an alias without a name.
    const std::string inputs[] = {std::string("a: \xff\xfe\x00\x01", 7), std::string("\x00\x01\x02", 3),
                                  "a:\n  - b\n  - [c,", "key: \"unterminated", "- &x\n- *x\n- *"};
    for (const auto& in : inputs) {
        auto v = parse_yaml_value(in);
        // Asks only for a failure, not for particular words.
        EXPECT_FALSE(v) << in;
    }
}

// The expected text follows the order of insertion, and list items begin in the column of their
// key.
TEST(YamlWrite, WritesBlockStyleWithSequencesLevelWithTheirKey) {
    YamlMapping inner;
    inner.insert("name", "HK 1");
    inner.insert("port", 443);
    YamlMapping m;
    m.insert("proxies", YamlSequence{YamlValue(inner)});
    m.insert("rules", YamlSequence{"DOMAIN,a.com,DIRECT", "MATCH,Proxy"});
    m.insert("empty-list", YamlSequence{});
    m.insert("empty-map", YamlMapping{});
    // Written as `1.0`, because a bare `1` would read back as an integer.
    m.insert("ratio", 1.0);
    m.insert("neg", std::int64_t{-3});
    // `off` and `on` are booleans to YAML 1.1 readers, so the keys are quoted although this reader
    // would take them as text.
    m.insert("off", YamlValue());
    m.insert("on", true);
    // A scalar under such a tag keeps its text whatever it looks like, so `true` needs no quotes
    // here.
    m.insert("tagged", YamlValue::tagged("!x", "true"));
    EXPECT_EQ(*write_yaml_mapping(m),
              "proxies:\n"
              "- name: HK 1\n"
              "  port: 443\n"
              "rules:\n"
              "- DOMAIN,a.com,DIRECT\n"
              "- MATCH,Proxy\n"
              "empty-list: []\n"
              "empty-map: {}\n"
              "ratio: 1.0\n"
              "neg: -3\n"
              "'off': null\n"
              "'on': true\n"
              "tagged: !x true\n");
}

TEST(YamlWrite, AwkwardStringsReadBackExactly) {
    // Texts that would turn into something else if written bare: other scalar types, YAML
    // indicators, outer blanks, line breaks, control characters and a byte order mark.
    const std::vector<std::string> texts = {"",
                                            "true",
                                            "True",
                                            "null",
                                            "~",
                                            "007",
                                            "0x1F",
                                            "1.5",
                                            ".inf",
                                            "1e3",
                                            "-5",
                                            "yes",
                                            "no",
                                            "on",
                                            "y",
                                            "a: b",
                                            "- item",
                                            "#comment",
                                            "key #x",
                                            "*ref",
                                            "&anchor",
                                            "!tag",
                                            "%percent",
                                            "@at",
                                            "`tick",
                                            "{x}",
                                            "[x]",
                                            "a,b",
                                            "  leading",
                                            "trailing  ",
                                            "tab\there",
                                            "\ttab first",
                                            "line\nbreak",
                                            "two\n\nbreaks\n",
                                            "ends with newline\n",
                                            "ends with two\n\n",
                                            "\nstarts with newline",
                                            "  indented\nnext",
                                            "cr\r\nlf",
                                            "only\r",
                                            "non-ASCII: héllo, 你好, emoji 😀",
                                            "\x7f del",
                                            "bell\a",
                                            "quote ' and \" both",
                                            "back\\slash",
                                            "---",
                                            "...",
                                            "- ",
                                            "? x",
                                            ": x",
                                            "a:",
                                            "line one\n  indented line two\n",
                                            "trailing space \nline",
                                            "\xc2\x85 next line char",
                                            "\xef\xbb\xbf bom"};
    for (const auto& text : texts) {
        YamlMapping m;
        m.insert("k", text);
        // The same text also serves as a key, where other rules hold: a key with a line break, for
        // instance, cannot be written as a block.
        m.insert(text, "as key");
        auto out = write_yaml_mapping(m);
        ASSERT_TRUE(out) << text;
        auto back = parse_yaml_value(*out);
        ASSERT_TRUE(back) << *out << back.error().render();
        // Compares whole mappings, so a text that came back as a number or null fails just like
        // one with a lost blank.
        EXPECT_EQ(*back, YamlValue(m)) << "text: [" << text << "]\nwritten:\n" << *out;
    }
}

// These values read as text, yet the user wrote them without quotes. Other programs may take `017`
// or `yes` for something else, so adding quotes could change the meaning of an untouched file.
TEST(YamlWrite, PlainTextIsWrittenBackAsTheUserWroteItUntilChanged) {
    const std::string text =
        "octal: 017\n"
        "grouped: 1_000\n"
        "big: 123456789012345678901234567890\n"
        "negative_big: -99999999999999999999\n"
        "word: yes\n"
        "hex: 0x1FFFFFFFFFFFFFFFFFFF\n"
        "quoted: '017'\n";
    auto read = parse_yaml_value(text);
    ASSERT_TRUE(read) << read.error().render();
    // Beyond 64 bits, so it is held as text and every digit survives.
    EXPECT_EQ(read->find("big")->as_string(), "123456789012345678901234567890");
    EXPECT_EQ(*write_yaml_value(*read), text);

    YamlValue changed = *read;
    // An edit through the mutable string ends the plain form: the new text `0178` is quoted. So is
    // `1_000` when a fresh value with the very same text replaces it, which shows that the plain
    // form goes with the value read and not with its characters.
    changed.find_mut("octal")->as_string() += "8";
    *changed.find_mut("grouped") = YamlValue("1_000");
    // The entries nobody touched are still written plain.
    EXPECT_EQ(*write_yaml_value(changed),
              "octal: '0178'\n"
              "grouped: '1_000'\n"
              "big: 123456789012345678901234567890\n"
              "negative_big: -99999999999999999999\n"
              "word: yes\n"
              "hex: 0x1FFFFFFFFFFFFFFFFFFF\n"
              "quoted: '017'\n");
}

TEST(YamlWrite, TextBeyondTheBasicPlaneIsWrittenAsUtf8) {
    YamlMapping m;
    m.insert("name", "🇭🇰 Hong Kong 01 😀");
    m.insert("cjk", "香港 节点");
    // Quoted because of the colon and space, not because of the emoji, which stays readable inside
    // the quotes.
    m.insert("quoted", "a: 😀");
    m.insert("lines", "😀\n𝄞\n");
    auto out = write_yaml_mapping(m);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              "name: 🇭🇰 Hong Kong 01 😀\n"
              "cjk: 香港 节点\n"
              "quoted: 'a: 😀'\n"
              "lines: |\n"
              "  😀\n"
              "  𝄞\n");
    EXPECT_EQ(*parse_yaml_value(*out), YamlValue(m));

    // Private-use characters of the user's own stay what they are.
    YamlMapping own;
    // Set beside a wide character, so that whatever the writer does for wide characters is at work
    // in the same text.
    own.insert("k", "\xEF\xA3\xBF\xEF\xA3\xBE\xEE\x80\x80 😀");
    auto written = write_yaml_mapping(own);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, "k: \xEF\xA3\xBF\xEF\xA3\xBE\xEE\x80\x80 😀\n");
}

TEST(YamlWrite, MultiLineTextIsALiteralBlockWhenItReadsBack) {
    YamlMapping m;
    m.insert("script", "function main(config) {\n  return config;\n}\n");
    // A reader turns the line breaks of a block into plain newlines, so the carriage return
    // survives only as an escape in double quotes.
    m.insert("crlf", "a\r\nb");
    EXPECT_EQ(*write_yaml_mapping(m),
              "script: |\n"
              "  function main(config) {\n"
              "    return config;\n"
              "  }\n"
              "crlf: \"a\\r\\nb\"\n");
}

TEST(YamlWrite, NumbersAndTaggedValuesRoundTrip) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    // The ends of the integer ranges, the smallest positive double, negative zero, infinity and
    // NaN, followed by tagged values. The tagged `007` and the empty text must come back as text.
    YamlSequence seq = {YamlValue(std::numeric_limits<std::uint64_t>::max()),
                        YamlValue(std::numeric_limits<std::int64_t>::min()),
                        YamlValue(0.1),
                        YamlValue(-0.0),
                        YamlValue(1e300),
                        YamlValue(5e-324),
                        YamlValue(std::numeric_limits<double>::infinity()),
                        YamlValue(nan),
                        YamlValue::tagged("!t", ""),
                        YamlValue::tagged("!t", YamlSequence{1}),
                        YamlValue::tagged("tag:yaml.org,2002:binary", "aGk="),
                        YamlValue::tagged("!t", "007")};
    auto out = write_yaml_value(YamlValue(seq));
    ASSERT_TRUE(out);
    auto back = parse_yaml_value(*out);
    ASSERT_TRUE(back) << *out;
    // One item is NaN, so this also needs YamlValue to treat two NaN as equal.
    EXPECT_EQ(*back, YamlValue(seq)) << *out;
    // Negative zero equals zero as a double, so only the sign bit shows that item 3 kept its sign.
    EXPECT_TRUE(std::signbit(back->as_sequence()[3].as_float()));
    // A scalar made under a tag is written as its text, and read back as that
    // text, as the core reads it.
    YamlSequence made = {YamlValue::tagged("!t", YamlValue()), YamlValue::tagged("!t", 7),
                         YamlValue::tagged("!t", 1.5)};
    auto made_out = write_yaml_value(YamlValue(made));
    ASSERT_TRUE(made_out);
    // The tag survives but the kind beneath it does not: null, 7 and 1.5 come back as the texts
    // "null", "7" and "1.5".
    EXPECT_EQ(*parse_yaml_value(*made_out),
              YamlValue(YamlSequence{YamlValue::tagged("!t", "null"), YamlValue::tagged("!t", "7"),
                                     YamlValue::tagged("!t", "1.5")}))
        << *made_out;
}

// libyaml writes ",", "[" and "]" raw in a tag, where a reader takes them
// for flow indicators: the file would save and then not read back.
TEST(YamlWrite, TagsWithFlowIndicatorsReadBackAsTheSameTag) {
    struct Case {
        const char* name;
        YamlValue value;
    };
    const Case cases[] = {
        {"comma on text", YamlValue::tagged("!t,", "x")},
        {"brackets on a list", YamlValue::tagged("!t[0]", YamlSequence{1, 2})},
        {"all three on a mapping", YamlValue::tagged("![a,b]", YamlMapping{})},
        {"core prefix", YamlValue::tagged("tag:yaml.org,2002:x,y", "v")},
        {"foreign prefix", YamlValue::tagged("tag:example.com,2000:a[1]", "7")},
        {"with a percent sign and a bang", YamlValue::tagged("!a%2C!b,", "v")},
        {"on an empty list", YamlValue::tagged("!e,", YamlSequence{})},
    };
    for (const auto& c : cases) {
        YamlMapping as_value;
        as_value.insert("k", c.value);
        YamlMapping as_key;
        // Looks beneath the tag and leaves collections out as keys. For those the mapping stays
        // empty, and its round trip is trivial.
        if (!c.value.untagged().is_sequence() && !c.value.untagged().is_mapping())
            as_key.insert(c.value, "v");
        YamlMapping as_item;
        // The item after it shows that the tag ends where it should and does not swallow what
        // follows.
        as_item.insert("list", YamlSequence{c.value, YamlValue("after")});
        for (const YamlMapping* m : {&as_value, &as_key, &as_item}) {
            auto out = write_yaml_mapping(*m);
            ASSERT_TRUE(out) << c.name << ": " << out.error().render();
            auto back = parse_yaml_value(*out);
            ASSERT_TRUE(back) << c.name << ":\n" << *out << back.error().render();
            EXPECT_EQ(*back, YamlValue(*m)) << c.name << ":\n" << *out;
        }
    }
    // Read from a file, written and read again.
    std::string text = "a: !t%2C x\nb: !t%5Bq%5D [1]\nc: !<tag:example.com,2000:x> y\n!k%2C d: e\n";
    auto first = parse_yaml_value(text);
    ASSERT_TRUE(first) << first.error().render();
    // The parser decodes `%2C`, so the value holds a real comma, which the writer has to encode
    // again.
    EXPECT_EQ(first->as_mapping().find("a")->as_tagged().tag, "!t,");
    auto out = write_yaml_value(*first);
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("a: !t%2C x\n"), std::string::npos) << *out;
    auto second = parse_yaml_value(*out);
    ASSERT_TRUE(second) << *out;
    // Also covers the tagged key and the verbatim `!<...>` tag, which the search above does not
    // look at.
    EXPECT_EQ(*second, *first) << *out;
    // Text that looks like the writer's own stand-ins stays as it was.
    YamlMapping lookalike;
    lookalike.insert("k", YamlValue::tagged("!a,", "qvtag0 !qvtag0-0- qvtag1"));
    lookalike.insert("qvtag2", YamlValue::tagged("!qvtag3,", "x"));
    auto written = write_yaml_mapping(lookalike);
    ASSERT_TRUE(written);
    auto again = parse_yaml_value(*written);
    ASSERT_TRUE(again) << *written;
    // Both mappings need the tag treatment because of their commas, while the key and the text
    // must come back letter for letter.
    EXPECT_EQ(*again, YamlValue(lookalike)) << *written;
}

// A reader takes an implicit key of at most 1024 characters; a key whose tag
// grows when its flow characters are encoded must still be written in a form
// that reads back.
TEST(YamlWrite, KeysWithLongFlowCharacterTagsReadBack) {
    struct Case {
        const char* name;
        std::string tag;
        YamlValue inner;
    };
    // "!" and n times "a," is written as "!" and n times "a%2C": 1 + 4n characters.
    auto commas = [](std::size_t n) {
        // For n = 2 this gives `!a,a,`, written as `!a%2Ca%2C`: 9 characters, or 1 + 4 × 2.
        std::string tag = "!";
        for (std::size_t i = 0; i < n; ++i) tag += "a,";
        return tag;
    };
    // The length that counts is tag, space and text together. 255 repeats encode to 1021
    // characters, so "xx" makes a key of exactly 1024 and "xxx" one of 1025. At 256 the tag alone
    // has 1025. 340 brackets grow to 1 + 3 × 340 = 1021. In the long text case the tag's 1001
    // characters would fit, and the text takes the key over the limit.
    const Case cases[] = {
        {"well below", commas(200), YamlValue("v")},
        {"just below", commas(250), YamlValue("v")},
        {"a key of 1024 characters", commas(255), YamlValue("xx")},
        {"a key of 1025 characters", commas(255), YamlValue("xxx")},
        {"just above", commas(256), YamlValue("v")},
        {"far above", commas(600), YamlValue("v")},
        {"brackets only", "!" + std::string(340, '['), YamlValue("v")},
        {"mixed, under the core prefix", "tag:yaml.org,2002:" + std::string(300, ']'), YamlValue("7")},
        {"on a long text", commas(250), YamlValue(std::string(100, 'k'))},
        {"on an empty text", commas(300), YamlValue("")},
    };
    for (const auto& c : cases) {
        YamlMapping m;
        m.insert(YamlValue::tagged(c.tag, c.inner), "v");
        // The same tag on a value, where no such length limit applies, under a second key that
        // must still be found after the long one.
        m.insert("after", YamlValue::tagged(c.tag, "x"));
        auto out = write_yaml_mapping(m);
        ASSERT_TRUE(out) << c.name << ": " << out.error().render();
        auto back = parse_yaml_value(*out);
        ASSERT_TRUE(back) << c.name << ": " << back.error().render() << "\n" << *out;
        EXPECT_EQ(*back, YamlValue(m)) << c.name << ":\n" << *out;
    }
}

TEST(YamlWrite, TagsThatCannotBeWrittenFail) {
    struct Case {
        std::string tag;
        const char* error;
    };
    // The length 4 keeps the NUL and the letter after it in the tag. A lone `!` has to be refused
    // because the reader takes it for no tag at all, so the value would come back untagged.
    const Case cases[] = {
        {std::string("!a\0b", 4), "failed to write YAML: a tag holds a NUL byte"},
        {"", "failed to write YAML: a tag is empty"},
        {"!", "failed to write YAML: the tag \"!\" reads back as no tag"},
    };
    for (const auto& c : cases) {
        // Scalars and collections carry their tags in different libyaml events, so both are tried.
        for (const YamlValue& inner : {YamlValue("v"), YamlValue(YamlSequence{1})}) {
            YamlMapping m;
            m.insert("k", YamlValue::tagged(c.tag, inner));
            auto out = write_yaml_mapping(m);
            ASSERT_FALSE(out) << *out;
            EXPECT_EQ(out.error().render(), c.error);
        }
    }
}

TEST(YamlWrite, TextThatIsNotUtf8Fails) {
    // The byte 0xFF occurs nowhere in valid UTF-8.
    auto out = write_yaml_value(YamlValue(std::string("bad \xff")));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().render(), "failed to write YAML: text is not valid UTF-8");
}

// Sequences libyaml's emitter would pass but no reader accepts: the file
// written would not load again.
TEST(YamlWrite, EncodedSurrogatesAndCodePointsPastTheLastOneFail) {
    const std::string bad[] = {
        "\xED\xA0\x80",                  // U+D800, a lone high surrogate
        "x\xED\xBF\xBFx",                // U+DFFF
        "\xF4\x90\x80\x80",              // U+110000
        "\xF5\x80\x80\x80",              // a lead byte past U+10FFFF
        "\xF0\x9F\x98\x80\xED\xA0\x80",  // beside a wide character
    };
    // Each sequence is tried as a value, a key, a scalar's tag and a list's tag, since a check in
    // one of these places would not show that the others are covered.
    for (const auto& text : bad) {
        YamlMapping as_value;
        as_value.insert("k", YamlValue(text));
        YamlMapping as_key;
        as_key.insert(YamlValue(text), 1);
        YamlMapping as_tag;
        as_tag.insert("k", YamlValue::tagged("!" + text, "v"));
        YamlMapping as_list_tag;
        as_list_tag.insert("k", YamlValue::tagged("!" + text, YamlSequence{1}));
        for (const YamlMapping* m : {&as_value, &as_key, &as_tag, &as_list_tag}) {
            auto out = write_yaml_mapping(*m);
            ASSERT_FALSE(out) << *out;
            EXPECT_EQ(out.error().render(), "failed to write YAML: text is not valid UTF-8");
        }
    }
    // The last code point and a wide character still go through and read back.
    YamlMapping good;
    // Guards against a check that is too strict: the highest code point is still valid.
    good.insert("k", YamlValue(std::string("\xF4\x8F\xBF\xBF \xF0\x9F\x98\x80")));
    auto out = write_yaml_mapping(good);
    ASSERT_TRUE(out) << out.error().render();
    auto back = parse_yaml_value(*out);
    ASSERT_TRUE(back) << *out;
    EXPECT_EQ(*back->as_mapping().find("k"), *good.find("k"));
}

TEST(YamlMerge, MergeKeysLendEntriesWithoutReplacing) {
    // The anchors `base` and `more` both define `b`, so the results show which source wins.
    YamlValue v = parse_ok(
        "base: &base {a: 1, b: 2}\n"
        "more: &more {b: 20, c: 30}\n"
        "one:\n  b: own\n  <<: *base\n"
        "many:\n  <<: [*more, *base]\n  d: 4\n");
    // Reading leaves `<<` as an ordinary key; merging is this separate step and changes the value
    // in place.
    ASSERT_TRUE(apply_merge_keys(v));
    const YamlMapping& m = v.as_mapping();
    YamlMapping one = m.find("one")->as_mapping();
    // Two entries, `a` and `b`: the merge key itself is gone. The mapping's own `b` wins although
    // `<<` stands after it.
    EXPECT_EQ(one.size(), 2u);
    EXPECT_EQ(*one.find("a"), YamlValue(1));
    EXPECT_EQ(*one.find("b"), YamlValue("own"));
    const YamlMapping& many = m.find("many")->as_mapping();
    EXPECT_FALSE(many.contains("<<"));
    // Earlier mappings in the list win: `more` comes first, so `b` is 20 and not the 2 from
    // `base`, which still lends `a`.
    EXPECT_EQ(*many.find("b"), YamlValue(20));
    EXPECT_EQ(*many.find("a"), YamlValue(1));
    EXPECT_EQ(*many.find("d"), YamlValue(4));

    struct Case {
        const char* text;
        const char* error;
    };
    // A scalar directly under `<<` and a scalar inside its list give different messages. Neither
    // names a position, in contrast to the reader's failures.
    for (Case c :
         {Case{"a:\n  <<: 5\n", "expected a mapping or list of mappings for merging, but found scalar"},
          Case{"a:\n  <<: [x]\n", "expected a mapping for merging, but found scalar"}}) {
        // Both texts read without complaint, so the refusal comes from the merge step alone.
        YamlValue bad = parse_ok(c.text);
        auto s = apply_merge_keys(bad);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().render(), c.error);
    }
}

}  // namespace
}  // namespace norvane::values
