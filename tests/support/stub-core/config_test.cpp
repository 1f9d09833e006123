#include "tests/support/stub-core/config.hpp"

#include "tests/support/stub-core/core.hpp"
#include "tests/support/stub-core/delay.hpp"
#include "tests/support/stub-core/program.hpp"
#include "tests/support/stub-core/testing/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace norvane::stub_core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One refused document and a fragment its error must contain. A fragment is enough, so text around
// it may change without touching the rows.
struct BadConfig {
    std::string yaml;
    std::string message;
    // GoogleTest finds this through argument-dependent lookup and shows the YAML as the parameter;
    // without it a failing row would be printed as raw bytes.
    friend void PrintTo(const BadConfig& c, std::ostream* os) { *os << c.yaml; }
};

class RefusedConfigs : public ::testing::TestWithParam<BadConfig> {};

TEST_P(RefusedConfigs, NameTheFault) {
    auto cfg = parse_config_text(GetParam().yaml, "/tmp");
    // Fatal on purpose: the next line asks for the error, which exists only if the parse failed.
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().render(), HasSubstr(GetParam().message));
}

// The rows follow the stages of reading. An unclosed "[1" fails in the YAML parser, "- a" parses
// but is no mapping, and later rows are well-formed mappings with a bad value or a dangling name.
// Positions in messages count from zero, hence "proxy 0" and "rules[0]" for the first entry. The
// /40 row fails because an IPv4 prefix has at most 32 bits. The last row needs missing.yaml to be
// absent from the home folder, /tmp.
INSTANTIATE_TEST_SUITE_P(
    Core, RefusedConfigs,
    ::testing::Values(
        BadConfig{"mixed-port: [1\n", "yaml: "}, BadConfig{"- a\n- b\n", "into a mapping"},
        BadConfig{"mixed-port: abc\n", "cannot unmarshal !!str `abc` into int"},
        BadConfig{"mode: sideways\n", "invalid mode: sideways"},
        BadConfig{"log-level: loud\n", "invalid log-level: loud"},
        BadConfig{"lan-allowed-ips: [10.0.0.0/40]\n", "invalid lan-allowed-ips"},
        BadConfig{"proxies: [{name: a, type: ss}, {name: a, type: ss}]\n", "proxy a is the duplicate name"},
        BadConfig{"proxies: [{name: a, type: warp}]\n", "proxy 0: unsupport proxy type: warp"},
        BadConfig{"proxies: [{type: ss}]\n", "proxy 0: missing name"},
        BadConfig{"proxy-groups: [{name: G, type: select, proxies: [nope]}]\n",
                  "proxy group[0]: 'nope' not found"},
        BadConfig{"proxy-groups: [{name: G, type: select}]\n", "`use` or `proxies` missing"},
        BadConfig{"proxy-groups: [{name: G, type: chain, proxies: [DIRECT]}]\n",
                  "unsupported group type: chain"},
        BadConfig{"proxy-groups: [{name: G, type: select, use: [nope]}]\n", "'nope' not found"},
        BadConfig{"rules: ['FOO,x,DIRECT']\n", "rules[0] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
        BadConfig{"rules: ['DOMAIN,a.test,Nope']\n", "proxy [Nope] not found"},
        BadConfig{"rules: ['RULE-SET,ads,REJECT']\n", "rule set [ads] not found"},
        BadConfig{"proxy-providers: {p: {type: file, path: missing.yaml}}\n",
                  "parse proxy provider p error"}));

TEST(CoreConfig, SampleHasBuiltinsGroupsGlobalAndRules) {
    auto cfg = parse_config_text(testing::sample_config(), "/tmp");
    ASSERT_TRUE(cfg) << cfg.error().render();
    std::vector<std::string> names;
    for (const auto& p : cfg->proxies) names.push_back(p.name);
    // The order matters as well as the content: five built-ins, then the configured proxies, then
    // the groups, with GLOBAL last.
    EXPECT_THAT(names, ElementsAre("DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "HK 01", "JP/02",
                                   "US 03", "Proxy", "Auto", "Backup", "Spread", "GLOBAL"));
    EXPECT_EQ(cfg->find("HK 01")->type, "Shadowsocks");
    EXPECT_TRUE(cfg->find("HK 01")->udp);
    EXPECT_TRUE(cfg->find("US 03")->smux);
    // A selector already has a current member after parsing, before any Core exists, while Spread
    // leaves it empty.
    EXPECT_EQ(cfg->find("Proxy")->now, "HK 01");
    EXPECT_EQ(cfg->find("Spread")->now, "");
    // GLOBAL takes in proxies and groups but only two of the five built-ins; REJECT-DROP, PASS,
    // COMPATIBLE and GLOBAL itself stay out.
    EXPECT_THAT(cfg->find("GLOBAL")->all, ElementsAre("DIRECT", "REJECT", "HK 01", "JP/02", "US 03", "Proxy",
                                                      "Auto", "Backup", "Spread"));
    ASSERT_EQ(cfg->rules.size(), 4u);
    EXPECT_EQ(cfg->rules[1].type, "AND");
    // The commas inside the parentheses belong to the payload, so a rule can't simply be cut at
    // every comma; the target is what follows the closing parenthesis.
    EXPECT_EQ(cfg->rules[1].payload, "((DOMAIN,a.test),(NETWORK,TCP))");
    EXPECT_EQ(cfg->rules[1].proxy, "DIRECT");
    EXPECT_EQ(cfg->rules[2].payload, "10.0.0.0/8");
    EXPECT_EQ(cfg->rules[3].type, "Match");
    // A match rule has no payload field, so its second field is the target and must not land in
    // the payload.
    EXPECT_EQ(cfg->rules[3].payload, "");
    EXPECT_EQ(cfg->rules[3].proxy, "Proxy");
}

TEST(CoreConfig, ProvidersFeedGroupsAndTheDefaultProvider) {
    testing::TempDir home;
    // The file has to exist before the parse below, which reads the "fil" provider relative to
    // this home folder.
    home.write("nodes/file.yaml", "proxies:\n  - {name: F1, type: socks5, server: 127.0.0.1, port: 1}\n");
    auto cfg = parse_config_text(R"(
proxies: [{name: N1, type: http, server: 127.0.0.1, port: 1}]
proxy-providers:
  inl: {type: inline, payload: [{name: I1, type: ss, server: 127.0.0.1, port: 1}], health-check: {url: "http://127.0.0.1:1/", expected-status: "204"}}
  fil: {type: file, path: nodes/file.yaml}
  web: {type: http, url: "http://127.0.0.1:1/sub"}
proxy-groups:
  - {name: All, type: select, include-all: true}
  - {name: Some, type: select, use: [inl], proxies: [N1]}
rule-providers:
  r1: {type: inline, behavior: domain, payload: [a.test, b.test]}
  r2: {type: http, behavior: classical, format: text, url: "http://127.0.0.1:1/r"}
rules: ['RULE-SET,r1,All', 'MATCH,DIRECT']
)",
                                 home.path());
    ASSERT_TRUE(cfg) << cfg.error().render();
    // Config proxies come first, then provider members in document order: N1, I1, F1. The "web"
    // provider adds nothing, as it has no nodes yet.
    EXPECT_THAT(cfg->find("All")->all, ElementsAre("N1", "I1", "F1"));
    // N1 precedes I1 although "use" is written before "proxies" in the group, so the key order in
    // the YAML doesn't decide the member order.
    EXPECT_THAT(cfg->find("Some")->all, ElementsAre("N1", "I1"));
    // Three configured providers plus the "default" one, which sits at index 0 and holds the
    // proxies from the document itself. The indices below rely on the others keeping document
    // order.
    ASSERT_EQ(cfg->proxy_providers.size(), 4u);
    EXPECT_EQ(cfg->proxy_providers[0].name, "default");
    EXPECT_EQ(cfg->proxy_providers[0].vehicle, "Compatible");
    EXPECT_THAT(cfg->proxy_providers[0].proxies, ElementsAre("N1"));
    EXPECT_EQ(cfg->proxy_providers[1].vehicle, "Inline");
    EXPECT_EQ(cfg->proxy_providers[1].test_url, "http://127.0.0.1:1/");
    EXPECT_EQ(cfg->proxy_providers[1].expected_status, "204");
    EXPECT_EQ(cfg->find("I1")->provider, "inl");
    EXPECT_EQ(cfg->proxy_providers[3].vehicle, "HTTP");
    // An http provider that hasn't been downloaded is valid: it parses with no members and keeps
    // the zero timestamp.
    EXPECT_TRUE(cfg->proxy_providers[3].proxies.empty());
    EXPECT_EQ(cfg->proxy_providers[3].updated_at, "0001-01-01T00:00:00Z");
    ASSERT_EQ(cfg->rule_providers.size(), 2u);
    EXPECT_EQ(cfg->rule_providers[0].format, "");
    // The count equals the two payload entries, a.test and b.test.
    EXPECT_EQ(cfg->rule_providers[0].rule_count, 2);
    EXPECT_EQ(cfg->rule_providers[1].format, "TextRule");
    EXPECT_EQ(cfg->rule_providers[1].behavior, "Classical");
}

// Proxies, listeners and providers go through the core's field decoder: the
// exact key first, else a key equal to it but for letter case; in proxies and
// listeners "_" reads as "-". The document's own keys count as spelt.
TEST(CoreConfig, ProxiesListenersAndProvidersAreReadAsTheCoresDecoderReadsThem) {
    // One row of the table: a document, a function that extracts a single string from the parsed
    // result, and the string expected. Extracting by function lets rows about proxies, listeners
    // and providers share one loop.
    struct Case {
        const char* name;
        const char* yaml;
        std::function<std::string(const CoreConfig&)> read;
        std::string expected;
    };
    // Builds a reader for one field, named by a pointer to member. The inner lambda captures by
    // value because it is stored in the table and outlives this call. A proxy that isn't found
    // gives a marker text instead of a null dereference, and the last row expects exactly that
    // marker.
    auto proxy = [](const char* name, std::string Proxy::*field) {
        return [=](const CoreConfig& cfg) {
            const Proxy* p = cfg.find(name);
            return p != nullptr ? p->*field : std::string("(no proxy)");
        };
    };
    auto listener = [](std::string Listener::*field) {
        return [=](const CoreConfig& cfg) {
            return cfg.listeners.empty() ? std::string("(no listener)") : cfg.listeners.front().*field;
        };
    };
    // Takes the last provider, since a "default" one would be at the front. It has no fallback for
    // an empty list, so use it only in rows that declare a proxy provider.
    auto proxy_provider = [](std::string ProxyProvider::*field) {
        return [=](const CoreConfig& cfg) { return cfg.proxy_providers.back().*field; };
    };
    auto rule_provider = [](std::string RuleProvider::*field) {
        return [=](const CoreConfig& cfg) {
            return cfg.rule_providers.empty() ? std::string("(no provider)")
                                              : cfg.rule_providers.front().*field;
        };
    };
    const Case cases[] = {
        {"a proxy's keys in capitals", "proxies: [{NAME: A, Type: ssh, Private-Key: /k}]\n",
         proxy("A", &Proxy::private_key), "/k"},
        {"a proxy's type in capitals", "proxies: [{name: A, TYPE: ss}]\n", proxy("A", &Proxy::type),
         "Shadowsocks"},
        {"\"_\" for \"-\" in a proxy", "proxies: [{name: A, type: ssh, private_key: /k}]\n",
         proxy("A", &Proxy::private_key), "/k"},
        {"the exact key first", "proxies: [{name: A, type: ss, CA: /x, ca: /y}]\n", proxy("A", &Proxy::ca),
         "/y"},
        {"the first of two spellings", "proxies: [{name: A, type: ss, Ca: /x, CA: /y}]\n",
         proxy("A", &Proxy::ca), "/x"},
        {"the Kelvin sign for k", "proxies: [{name: A, type: ss, \"private-\\u212Aey\": /k}]\n",
         proxy("A", &Proxy::private_key), "/k"},
        {"a dotted capital I is no i", "proxies: [{name: A, type: ss, \"cert\\u0130ficate\": /k}]\n",
         proxy("A", &Proxy::certificate), ""},
        {"an inline provider's proxies",
         "proxy-providers: {p: {type: inline, PAYLOAD: [{name: I, type: ss, Certificate: /c}]}}\n",
         proxy("I", &Proxy::certificate), "/c"},
        {"a provider's path in capitals", "proxy-providers: {p: {Type: http, PATH: c.yaml}}\n",
         proxy_provider(&ProxyProvider::path), "c.yaml"},
        {"a provider's vehicle in capitals", "proxy-providers: {p: {TYPE: http, path: c.yaml}}\n",
         proxy_provider(&ProxyProvider::vehicle), "HTTP"},
        {"a provider's health check in capitals",
         "proxy-providers: {p: {type: http, Health-Check: {URL: 'http://h/'}}}\n",
         proxy_provider(&ProxyProvider::test_url), "http://h/"},
        {"no \"_\" for \"-\" in a provider",
         "proxy-providers: {p: {type: http, health_check: {url: 'http://h/'}}}\n",
         proxy_provider(&ProxyProvider::test_url), ""},
        {"a rule provider's keys in capitals",
         "rule-providers: {r: {TYPE: http, Behavior: IPCIDR, pAtH: r.yaml}}\n",
         rule_provider(&RuleProvider::path), "r.yaml"},
        {"a rule provider's behavior in capitals", "rule-providers: {r: {type: http, BEHAVIOR: ipcidr}}\n",
         rule_provider(&RuleProvider::behavior), "IPCIDR"},
        {"a listener's address in capitals", "listeners: [{name: in, type: mixed, Listen: 0.0.0.0}]\n",
         listener(&Listener::listen), "0.0.0.0"},
        {"\"_\" for \"-\" in a listener",
         "listeners: [{name: in, type: http, PRIVATE_KEY: /k, Certificate: /c}]\n",
         listener(&Listener::private_key), "/k"},
        {"the long s for s", "listeners: [{name: in, type: mixed, \"li\\u017Ften\": 0.0.0.0}]\n",
         listener(&Listener::listen), "0.0.0.0"},
        {"the document's keys count as spelt", "Proxies: [{name: A, type: ss}]\n", proxy("A", &Proxy::type),
         "(no proxy)"},
    };
    for (const auto& c : cases) {
        auto cfg = parse_config_text(c.yaml, "/nonexistent");
        // A document that fails to parse ends the whole test here, whereas a wrong value below
        // only fails its own row and the loop goes on.
        ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().render();
        EXPECT_EQ(c.read(*cfg), c.expected) << c.name;
    }
}

TEST(CoreState, ChoicesSurviveReloadAndRestartButNotRemovedMembers) {
    testing::TempDir home;
    auto cfg = parse_config_text(testing::sample_config(), home.path());
    ASSERT_TRUE(cfg);
    {
        // The inner scope destroys this Core before the second one is built, so the two never
        // share the home folder at the same time.
        Core core(home.path(), home.file("config.yaml"), *cfg, {});
        // An empty string means success; a refusal returns its message, as the next calls show for
        // an unknown member, a group that takes no choice and a plain node.
        EXPECT_EQ(core.select("Proxy", "JP/02"), "");
        EXPECT_EQ(core.select("Auto", "JP/02"), "");
        EXPECT_EQ(core.select("Proxy", "nope"), "Selector update error: proxy not exist");
        EXPECT_EQ(core.select("Spread", "HK 01"), "Must be a Selector");
        EXPECT_EQ(core.select("HK 01", "x"), "Must be a Selector");
        // Installs the configuration as parsed, where "Proxy" starts at HK 01, so finding JP/02
        // afterwards shows that the choice was carried over.
        core.install(*cfg, true);
        EXPECT_EQ(core.config().find("Proxy")->now, "JP/02");
        // For Auto the choice is held in "fixed", not only in "now".
        EXPECT_EQ(core.config().find("Auto")->fixed, "JP/02");
    }
    // Built from the same parsed configuration and home folder, with the first Core gone, so the
    // choice has to come back from what was stored there.
    Core restarted(home.path(), home.file("config.yaml"), *cfg, {});
    EXPECT_EQ(restarted.config().find("Proxy")->now, "JP/02");
    auto smaller = parse_config_text(
        "proxies: [{name: X, type: ss}]\nproxy-groups: [{name: Proxy, type: select, proxies: [X]}]\n",
        home.path());
    ASSERT_TRUE(smaller);
    restarted.install(*smaller, true);
    // The remembered JP/02 is no longer a member of the group, so it gives way to X.
    EXPECT_EQ(restarted.config().find("Proxy")->now, "X");
}

TEST(CoreState, DelayHistoryKeepsTenAndMarksUnexpectedStatus) {
    auto cfg = parse_config_text(testing::sample_config(), "/nonexistent");
    ASSERT_TRUE(cfg);
    Core core("/nonexistent", "/nonexistent/config.yaml", *cfg, {});
    // Twelve good samples overfill the history on purpose; the delay equals the sample number,
    // which shows which ones were dropped.
    for (unsigned i = 1; i <= 12; ++i) core.record_delay("HK 01", "http://a/", i, true);
    core.record_delay("HK 01", "http://b/", 7, false);
    const Proxy* p = core.config().find("HK 01");
    ASSERT_EQ(p->history.size(), 10u);
    // Thirteen samples were recorded in all, 1 to 12 and then 7. Keeping the newest ten drops 1, 2
    // and 3, so the front is 4 and the back is the 7 from the other URL.
    EXPECT_EQ(p->history.front().delay, 4u);
    EXPECT_EQ(p->history.back().delay, 7u);
    // The last sample had an unexpected status but a non-zero delay, so the proxy as a whole stays
    // alive; only its state for that URL is marked dead.
    EXPECT_TRUE(p->alive);
    EXPECT_TRUE(p->extra.at("http://a/").alive);
    EXPECT_FALSE(p->extra.at("http://b/").alive);
    // The per-URL history stores 0 for an unexpected status, while the overall history keeps the
    // measured 7.
    EXPECT_EQ(p->extra.at("http://b/").history.back().delay, 0u);
    core.record_delay("HK 01", "http://a/", 0, false);
    // A delay of 0 means that no answer was measured, and this does clear the overall flag.
    EXPECT_FALSE(core.config().find("HK 01")->alive);
}

TEST(CoreState, UrlTestPicksFastestAliveMemberAndFallbackFirstAlive) {
    auto cfg = parse_config_text(testing::sample_config(), "/nonexistent");
    ASSERT_TRUE(cfg);
    Core core("/nonexistent", "/nonexistent/config.yaml", *cfg, {});
    core.record_delay("HK 01", "u", 80, true);
    core.record_delay("JP/02", "u", 20, true);
    // 20 beats 80. Once JP/02 fails on the next line, its earlier 20 no longer counts and HK 01
    // takes over.
    EXPECT_EQ(core.current_member(*core.config().find("Auto")), "JP/02");
    core.record_delay("JP/02", "u", 0, false);
    EXPECT_EQ(core.current_member(*core.config().find("Auto")), "HK 01");
    // US 03 was never tested here, and an untested proxy counts as alive. Fallback goes by order
    // rather than speed, so the measured 80 of HK 01 gives it no advantage.
    EXPECT_EQ(core.current_member(*core.config().find("Backup")), "US 03");
    // The chain runs from the final node outwards, ending with the group that was asked for.
    EXPECT_EQ(core.chain_of("Proxy"), (std::vector<std::string>{"HK 01", "Proxy"}));
}

// A status expression, whether it should parse, and sample codes it must accept or refuse. For
// invalid text both lists stay empty, as they are never looked at.
struct StatusCase {
    std::string text;
    bool valid;
    std::vector<int> accepted, refused;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class ExpectedStatuses : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExpectedStatuses, Parse) {
    const auto& c = GetParam();
    auto e = parse_expected_status(c.text);
    ASSERT_EQ(e.has_value(), c.valid);
    // A row that is rightly refused has no value to match against, so it ends here.
    if (!e) return;
    for (int s : c.accepted) EXPECT_TRUE(e->matches(s)) << s;
    for (int s : c.refused) EXPECT_FALSE(e->matches(s)) << s;
}

// Builds a list of n consecutive codes from 200 up, joined by "/": parts(3) gives "200/201/202".
// It serves to probe the limit on the number of pieces.
std::string parts(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "/" : "") + std::to_string(200 + i);
    return out;
}

// Empty text and "*" accept any code tried. "/" and "," both separate pieces, and a range includes
// the codes between its ends, so "200-299/404" takes 250 and 404 but not 300. A descending range
// or an empty piece after a trailing "/" makes the whole text invalid. The last two rows fix the
// limit: 28 pieces, 200 to 227, still parse, and 29 don't.
INSTANTIATE_TEST_SUITE_P(
    Delay, ExpectedStatuses,
    ::testing::Values(StatusCase{"", true, {200, 404}, {}}, StatusCase{"*", true, {500}, {}},
                      StatusCase{"204", true, {204}, {200}}, StatusCase{"200/204", true, {200, 204}, {201}},
                      StatusCase{"200,204", true, {204}, {203}},
                      StatusCase{"200-299/404", true, {250, 404}, {300}}, StatusCase{"abc", false, {}, {}},
                      StatusCase{"300-200", false, {}, {}}, StatusCase{"200/", false, {}, {}},
                      StatusCase{parts(28), true, {227}, {228}}, StatusCase{parts(29), false, {}, {}}));

}  // namespace
}  // namespace norvane::stub_core
