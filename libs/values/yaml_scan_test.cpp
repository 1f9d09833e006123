#include <gtest/gtest.h>

#include <random>

#include "libs/values/yaml.hpp"

namespace norvane::values {
namespace {

TEST(YamlTopLevelKeys, ReadsOnlyTheRootMappingsKeys) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> keys;  // nothing: a failure
    };
    std::vector<Case> cases{
        {"proxies:\n  - {name: a, proxies: x}\nrules: []\n", std::vector<std::string>{"proxies", "rules"}},
        {"a: {b: 1, c: [d, {e: f}]}\ng: &x 1\nh: *x\n", std::vector<std::string>{"a", "g", "h"}},
        {"? [complex]\n: 1\nafter: 2\n", std::vector<std::string>{"after"}},
        {"{}", std::vector<std::string>{}},
        {"- a\n- b\n", std::nullopt},
        {"just text", std::nullopt},
        {"", std::nullopt},
        {"a: 1\n---\nb: 2\n", std::nullopt},
        {"a: [1, 2\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto keys = yaml_top_level_keys(c.text);
        if (c.keys) {
            ASSERT_TRUE(keys) << c.text << ": " << keys.error().render();
            EXPECT_EQ(*keys, *c.keys) << c.text;
        } else {
            EXPECT_FALSE(keys) << c.text;
        }
    }
    EXPECT_EQ(yaml_top_level_keys("- a\n").error().message(), "invalid type: expected a mapping");
}

// A key repeated at the top level fails here exactly as the full read does;
// keys that only look alike, and repeats further down, are the full read's
// business only when it refuses them too.
TEST(YamlTopLevelKeys, RefusesATopLevelKeyTheFullReadRefuses) {
    struct Case {
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {"proxies: []\nrules: []\nproxies: [a]\n", true},
        {"proxies: []\n'proxies': []\n", true},
        {"1: a\n!!int 1: b\n", true},
        {"a: {proxies: 1}\nproxies: []\n", false},
        {"a: [{k: 1}, {k: 2}]\n", false},
        {"1: a\n'1': b\n", false},
        {"true: a\n'true': b\n", false},
    };
    for (const auto& c : cases) {
        auto scanned = yaml_top_level_keys(c.text);
        auto full = parse_yaml_value(c.text);
        EXPECT_EQ(!scanned, c.refused) << c.text;
        EXPECT_EQ(!full, c.refused) << c.text;
        if (!scanned && !full) EXPECT_EQ(scanned.error().render(), full.error().render()) << c.text;
    }
    EXPECT_EQ(yaml_top_level_keys("proxies: []\nrules: []\nproxies: [a]\n").error().render(),
              "duplicate entry with key \"proxies\" at line 3 column 1");
}

// Nesting beyond the full read's bound is refused by the scan with the full
// read's verdict, at the same place. Neither goes on past the bound: an
// 800 KB subscription that never closes its brackets is refused at its
// 129th level, not where the text ends.
TEST(YamlTopLevelKeys, RefusesNestingBeyondTheFullReadsBoundWhereItDoes) {
    auto repeat = [](std::string_view part, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += part;
        return out;
    };
    std::string block_levels;
    for (int i = 0; i < 130; ++i) block_levels += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
    block_levels += std::string(130, ' ') + "b\n";
    struct Case {
        const char* name;
        std::string text;
        std::string verdict;
    };
    const Case cases[] = {
        {"closed brackets, 800 KB", "proxies: []\nx: " + repeat("[", 400'000) + repeat("]", 400'000) + "\n",
         "recursion limit exceeded at line 2 column 131"},
        {"brackets never closed, 800 KB", "proxies: []\nx: " + repeat("[", 800'000),
         "recursion limit exceeded at line 2 column 131"},
        {"flow mappings", "x: " + repeat("{a: ", 200) + "1" + repeat("}", 200) + "\n",
         "recursion limit exceeded at line 1 column 512"},
        {"block mappings", block_levels, "recursion limit exceeded at line 129 column 129"},
    };
    for (const auto& c : cases) {
        auto scanned = yaml_top_level_keys(c.text);
        auto full = parse_yaml_value(c.text);
        ASSERT_FALSE(scanned) << c.name;
        ASSERT_FALSE(full) << c.name;
        EXPECT_EQ(scanned.error().render(), c.verdict) << c.name;
        EXPECT_EQ(full.error().render(), c.verdict) << c.name;
    }
    // The check of documents carried along stops there too: what follows
    // is not looked at.
    EXPECT_TRUE(check_tags_read_one_way("x: " + repeat("[", 800'000) + "[!a,b]"));
    EXPECT_FALSE(check_tags_read_one_way("x: " + repeat("[", 126) + "[!a,b]"));
    // One level less is read by both.
    std::string deepest = "x: " + repeat("[", 127) + repeat("]", 127) + "\n";
    EXPECT_TRUE(yaml_top_level_keys(deepest));
    EXPECT_TRUE(parse_yaml_value(deepest));
}

// The scan stands in for the full read at import: over seeded mutations of
// a real subscription, what the scan refuses the full read refuses, and a
// refusal of the text itself (its syntax, its depth, a tag read two ways, a
// second document) is the scan's too, in the same words. The scan passes
// over the values the full read resolves (a bad "!!int", an unknown anchor,
// a key repeated below the top level), and refuses a root that is no
// mapping, which the full read takes.
TEST(YamlTopLevelKeys, RefusesWhatTheFullReadRefusesOverMutatedSubscriptions) {
    const std::string subscription =
        "mixed-port: 7890\n"
        "proxies:\n"
        "  - {name: HK 01, type: ss, server: hk.example.com, port: 443, cipher: aes-128-gcm, password: pw1}\n"
        "  - name: JP 01\n"
        "    type: vmess\n"
        "    server: jp.example.com\n"
        "    port: 443\n"
        "    ws-opts: {path: /ws, headers: {Host: cdn.example.net}}\n"
        "proxy-groups:\n"
        "  - &g {name: Proxy, type: select, proxies: [HK 01, JP 01, DIRECT]}\n"
        "  - <<: *g\n"
        "    name: Other\n"
        "dns: {enable: true, nameserver: [223.5.5.5, 'https://dns.example/dns-query']}\n"
        "rules:\n"
        "  - DOMAIN-SUFFIX,example.com,Proxy\n"
        "  - MATCH,DIRECT\n";
    const std::vector<std::string> pieces = {
        "[",
        "]",
        "{",
        "}",
        ",",
        ":",
        " ",
        "\n",
        "- ",
        "? ",
        "#",
        "'",
        "\"",
        "&a ",
        "*a",
        "*b",
        "!x",
        "!x,",
        "!!int ",
        "!!str ",
        "<<: ",
        "---\n",
        "proxies: ",
        "\n  ",
        std::string(130, '['),
        std::string(40, '{'),
        "\t",
    };
    auto value_refusal = [](const std::string& text) {
        for (std::string_view kind :
             {"invalid value", "duplicate entry", "unknown anchor", "repetition limit exceeded"})
            if (text.starts_with(kind)) return true;
        return false;
    };
    std::mt19937 random(7108);
    for (int round = 0; round < 4000; ++round) {
        std::string text = subscription;
        int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = random() % (text.size() + 1);
            if (random() % 4 == 0) {
                text.erase(at, 1 + random() % 8);
            } else {
                text.insert(at, pieces[random() % pieces.size()]);
            }
        }
        auto scanned = yaml_top_level_keys(text);
        auto full = parse_yaml_value(text);
        std::string scan_text = scanned ? "" : scanned.error().render();
        std::string full_text = full ? "" : full.error().render();
        if (scan_text == "invalid type: expected a mapping") {
            EXPECT_TRUE(!full || value_refusal(full_text)) << full_text << "\n" << text;
            if (full) EXPECT_FALSE(full->is_mapping()) << text;
            continue;
        }
        if (!scanned) EXPECT_FALSE(full) << scan_text << "\n" << text;
        // A repeated top-level key stops the scan at the key, the full read
        // once the mapping is whole: a fault between them speaks first there.
        if (!full && !value_refusal(full_text) && !scan_text.starts_with("duplicate entry"))
            EXPECT_EQ(scan_text, full_text) << text;
    }
}

}  // namespace
}  // namespace norvane::values
