#include <gtest/gtest.h>
#include <yaml.h>

#include <random>

#include "libs/values/yaml.hpp"
#include "libs/values/yaml_node.hpp"

namespace norvane::values {
namespace {

// What each reader of this folder answers for a text: its failure's text, or
// nothing when it reads it.
struct Verdicts {
    std::optional<std::string> value, nodes, one_way;
};

Verdicts verdicts(std::string_view text) {
    auto render = [](const auto& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error().render();
    };
    return {render(parse_yaml_value(text)), render(YamlDocument::parse(text)),
            render(check_tags_read_one_way(text))};
}

// libyaml ends a tag inside a flow collection at ",", "[" or "]", the core's
// reader takes them into the tag: such a document reads two ways, and every
// reader refuses it at the tag. Where the two end a tag alike (a blank, a
// line break, quotes, block context) nothing is refused.
TEST(YamlTagsReadTwoWays, EveryReaderRefusesATagTheCoreEndsElsewhere) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> refused;  // the failure every reader gives
    };
    const std::string two_ways =
        " inside a flow collection reads two ways (the core's reader takes the \",\" into the tag) at line ";
    const Case cases[] = {
        {"one item to the core, two to libyaml", "[!a,b y, 1]\n",
         "tag \"!a\" directly followed by \",\"" + two_ways + "1 column 2"},
        {"a listener libyaml does not see", "dns: {enable: true, listen: !x,y 0.0.0.0:1053}\n",
         "tag \"!x\" directly followed by \",\"" + two_ways + "1 column 29"},
        {"on a key", "k: {? !a,b : c}\n", "tag \"!a\" directly followed by \",\"" + two_ways + "1 column 7"},
        {"after an anchor, a comment and line breaks", "a:\n  - [ &y\n    # c\n    !u,v ]\n",
         "tag \"!u\" directly followed by \",\"" + two_ways + "4 column 5"},
        {"after a byte order mark and wide characters", "\xEF\xBB\xBFk: [\xC3\xA9\xC3\xA9, &a !x,y]\n",
         "tag \"!x\" directly followed by \",\"" + two_ways + "1 column 12"},
        {"a core tag", "k: [!!str,b]\n",
         "tag \"!!str\" directly followed by \",\"" + two_ways + "1 column 5"},
        {"a named handle", "%TAG !e! tag:e.com,2000:\n---\nk: [!e!x,y]\n",
         "tag \"!e!x\" directly followed by \",\"" + two_ways + "3 column 5"},
        {"an escape in the tag", "k: [!%2C,b]\n",
         "tag \"!%2C\" directly followed by \",\"" + two_ways + "1 column 5"},
        {"a verbatim tag", "k: [!<x>,y]\n",
         "tag \"!<x>\" directly followed by \",\"" + two_ways + "1 column 5"},
        {"deep in block and flow", "p:\n- {a: [b, {c: !t,d}]}\n",
         "tag \"!t\" directly followed by \",\"" + two_ways + "2 column 15"},
        {"before a collection", "k: [!x,[a]]\n",
         "tag \"!x\" directly followed by \",\"" + two_ways + "1 column 5"},
        // libyaml refuses these itself, at the tag.
        {"a bracket after the tag", "k: [!a]\n",
         "did not find expected whitespace or line break at line 1 column 7, while scanning a tag at line 1 "
         "column 5"},
        {"a comma in block context", "k: !a,b v\n",
         "did not find expected whitespace or line break at line 1 column 6, while scanning a tag at line 1 "
         "column 4"},
        // Read alike.
        {"a blank after the tag", "k: [!a b, c]\n", std::nullopt},
        {"a line break after the tag", "k: [!a\n  , b]\n", std::nullopt},
        {"quoted and plain text", "k: ['!a,b', \"!c,d\", a!b,c]\n", std::nullopt},
        {"a comment", "k: [a, b] # !x,y\n", std::nullopt},
        {"a block scalar", "k: |\n  [!a,b]\n", std::nullopt},
        {"a tag in block context", "k: !x [a, b]\n", std::nullopt},
        {"commas inside a verbatim tag", "k: [!<a,b> y]\n", std::nullopt},
    };
    for (const auto& c : cases) {
        Verdicts v = verdicts(c.text);
        EXPECT_EQ(v.value, c.refused) << c.name;
        EXPECT_EQ(v.nodes, c.refused) << c.name;
        // The check for documents carried along speaks only of the tag.
        bool libyamls_own = c.refused && !c.refused->starts_with("tag ");
        EXPECT_EQ(v.one_way, libyamls_own ? std::nullopt : c.refused) << c.name;
        auto keys = yaml_top_level_keys(c.text);
        if (c.refused) {
            ASSERT_FALSE(keys) << c.name;
            EXPECT_EQ(keys.error().render(), *c.refused) << c.name;
        }
    }
}

// The tags libyaml's scanner finds, with the exact end of each, as the
// tokens give them: the first inside a flow collection that ",", "[" or "]"
// follows directly, as "line L column C" of its start. The readers find tags
// from the parser's events instead; this sees what the scanner saw.
std::optional<std::string> first_two_way_tag_by_tokens(const std::string& text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::size_t skip = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    auto byte_of = [&](std::size_t chars) {
        std::size_t at = skip;
        for (std::size_t n = 0; n < chars && at < text.size(); ++n) {
            ++at;
            while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        }
        return at;
    };
    std::optional<std::string> found;
    int flow = 0;
    for (bool more = true; more && !found;) {
        yaml_token_t token;
        if (!yaml_parser_scan(&parser, &token)) break;
        switch (token.type) {
            case YAML_FLOW_SEQUENCE_START_TOKEN:
            case YAML_FLOW_MAPPING_START_TOKEN:
                ++flow;
                break;
            case YAML_FLOW_SEQUENCE_END_TOKEN:
            case YAML_FLOW_MAPPING_END_TOKEN:
                --flow;
                break;
            case YAML_TAG_TOKEN: {
                std::size_t after = byte_of(token.end_mark.index);
                if (flow > 0 && after < text.size() &&
                    std::string_view(",[]").find(text[after]) != std::string_view::npos)
                    found = "line " + std::to_string(token.start_mark.line + 1) + " column " +
                            std::to_string(token.start_mark.column + 1);
                break;
            }
            case YAML_STREAM_END_TOKEN:
                more = false;
                break;
            default:
                break;
        }
        yaml_token_delete(&token);
    }
    yaml_parser_delete(&parser);
    return found;
}

// Whether libyaml alone reads the whole text without a complaint.
bool libyaml_reads(const std::string& text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    bool ok = true;
    for (bool more = true; more;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            ok = false;
            break;
        }
        more = event.type != YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return ok;
}

// The readers locate a tag from its node's event; checked against the
// scanner's own tokens over seeded mutations of a real subscription: node
// properties (tags, anchors, both) put where nodes start, in flow and block
// context, followed by what may end a tag.
TEST(YamlTagsReadTwoWays, TheReadersFindEveryTagTheScannerEndsBeforeAFlowIndicator) {
    const std::string subscription =
        "%TAG !e! tag:e.com,2000:\n---\n"
        "mixed-port: 1234\n"
        "proxies:\n"
        "  - {name: HK 01, type: ss, server: hk.example.com, port: 443, cipher: aes-128-gcm, password: pw1}\n"
        "  - {name: \"JP \u00e9\", type: vmess, server: jp.example.com, port: 443, uuid: 2b9ec6b4, alterId: "
        "0}\n"
        "proxy-groups:\n"
        "  - {name: Proxy, type: select, proxies: [HK 01, JP 01, DIRECT]}\n"
        "proxy-providers:\n"
        "  sub-a: {type: http, url: \"https://a.example/sub\", path: ./cache/sub.yaml, interval: 3600}\n"
        "dns:\n"
        "  enable: true\n"
        "  listen: 127.0.0.1:1053\n"
        "  nameserver: [223.5.5.5, 'https://dns.example/dns-query']\n"
        "rules:\n"
        "  - DOMAIN-SUFFIX,example.com,Proxy\n"
        "  - MATCH,DIRECT\n";
    // Where a node may start: after "[", "{", ", " and ": ".
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 1 < subscription.size(); ++i) {
        char c = subscription[i];
        if (c == '[' || c == '{' || ((c == ',' || c == ':') && subscription[i + 1] == ' '))
            starts.push_back(c == '[' || c == '{' ? i + 1 : i + 2);
    }
    const std::vector<std::string> properties = {"!x",          "!!str",     "!e!t",  "!<v>",
                                                 "!%21a",       "&a !x",     "!x &a", "&a\n    # c\n    !x",
                                                 "!a.b:c/d(e)", "!x\xC2\xA0"};
    const std::vector<std::string> followers = {",",      "[",   "]",          " ",       "",
                                                "\n    ", ",y ", " # c\n    ", "\r\n    "};
    std::mt19937 random(78);
    std::size_t read = 0, two_ways = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = subscription;
        int edits = 1 + static_cast<int>(random() % 3);
        std::vector<std::size_t> at;
        for (int e = 0; e < edits; ++e) at.push_back(starts[random() % starts.size()]);
        std::sort(at.rbegin(), at.rend());  // from the end, so earlier places stay where they were
        for (std::size_t place : at)
            text.insert(place,
                        properties[random() % properties.size()] + followers[random() % followers.size()]);
        if (!libyaml_reads(text)) continue;
        ++read;
        auto expected = first_two_way_tag_by_tokens(text);
        auto refused = check_tags_read_one_way(text);
        if (expected) {
            ++two_ways;
            ASSERT_FALSE(refused) << text;
            EXPECT_TRUE(refused.error().render().ends_with(" at " + *expected))
                << refused.error().render() << "\n"
                << text;
        } else {
            EXPECT_TRUE(refused) << refused.error().render() << "\n" << text;
        }
    }
    // The mutations reach both sides of the rule.
    EXPECT_GT(read, 1000u);
    EXPECT_GT(two_ways, 200u);
    EXPECT_GT(read - two_ways, 200u);
}

}  // namespace
}  // namespace norvane::values
