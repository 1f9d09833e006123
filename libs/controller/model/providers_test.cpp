/*
 * Checks the readers and writers against each other and against short texts. Fixture tests read a
 * stored reply, write it and read it again, expecting equal records, which shows that no member
 * was lost on the way. Table tests pair a body with the text it must write or with the start of
 * its failure. ASSERT guards the places where later lines dereference a result, and the streamed
 * body names the failing case inside a loop.
 */
#include "libs/controller/model/providers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "libs/controller/model/test_fixtures.hpp"

namespace norvane::controller {
namespace {

// Passed to the reply readers for use in failures; nothing is fetched from it.
constexpr std::string_view kUrl = "http://localhost/providers";

// A decoding failure carries the JSON error as its cause, so the cause is preferred and the tests
// can compare the JSON error alone.
std::string first_line(const Failure& f) {
    return f.cause() ? f.cause()->render() : f.render();
}

// Proxies are written under other keys than they are read from, so the written text is adapted
// before the second read.
TEST(ProxyProviders, FixtureSurvivesReadWriteRead) {
    auto first =
        deserialize_proxy_providers_reply(testing::read_controller_fixture("providers_proxies.json"), kUrl);
    ASSERT_TRUE(first) << first.error().render();
    ASSERT_EQ(first->providers.size(), 4u);
    const ProxyProvider& airport = first->providers.at("🛫 机场订阅");
    EXPECT_EQ(airport.vehicle_type, VehicleKind::HTTP);
    EXPECT_EQ(airport.proxies.size(), 160u);
    ASSERT_TRUE(airport.subscription_info);
    // 536870912000 is 500 times 1073741824 and far beyond 32 bits, so a narrowed count would show
    // here.
    EXPECT_EQ(airport.subscription_info->total, 536870912000);
    const ProxyProvider& def = first->providers.at("default");
    EXPECT_EQ(def.vehicle_type, VehicleKind::Compatible);
    // The time is compared as text, since the reader does not parse it.
    EXPECT_EQ(def.updated_at, "0001-01-01T00:00:00Z");
    EXPECT_FALSE(def.subscription_info);

    std::string written;
    serialize_proxy_providers_json(written, *first);
    auto web = nlohmann::json::parse(written);
    // Proxies inside providers carry the web view's keys; turn them back.
    for (auto& [name, provider] : web["providers"].items()) {
        for (auto& proxy : provider["proxies"]) {
            // The values are copied to the reader's keys before the web view's keys are erased.
            proxy["dialer-proxy"] = proxy["dialerProxy"];
            proxy["routing-mark"] = proxy["routingMark"];
            proxy["provider-name"] = proxy["providerName"];
            proxy.erase("dialerProxy");
            proxy.erase("routingMark");
            proxy.erase("providerName");
        }
    }
    auto second = deserialize_proxy_providers_reply(web.dump(), kUrl);
    ASSERT_TRUE(second) << second.error().render();
    // Equality covers kept keys and unlisted enumeration texts as well, so a loss in either shows
    // here.
    EXPECT_EQ(*second, *first);
}

// An empty object is enough for a provider. The expected text fixes the key order and the
// defaults: the first named type and vehicle type, an empty list, and null for the two optional
// members.
TEST(ProxyProviders, EmptyProviderIsWrittenWithEveryKey) {
    auto p = deserialize_proxy_provider_reply("{}", kUrl);
    ASSERT_TRUE(p);
    std::string out;
    serialize_proxy_provider_json(out, *p);
    EXPECT_EQ(out, R"({"name":"","type":"Proxy","vehicleType":"File","proxies":[],"testUrl":"",)"
                   R"("expectedStatus":"","updatedAt":null,"subscriptionInfo":null})");
}

TEST(ProxyProviders, ReadsEnumerationsUsageAndKeptKeys) {
    struct Case {
        std::string_view body, written_part;
    };
    // A case gives just the part of the output it concerns. "HTTP" is a named value and "http" a
    // kept one, yet both come back as they were. In the usage record "upload" does not match
    // "Upload" and is dropped, leaving 0, and the three-element array leaves Expire at 0.
    for (const Case& c : {
             Case{R"({"vehicleType":"HTTP"})", R"("vehicleType":"HTTP")"},
             Case{R"({"vehicleType":"http"})", R"("vehicleType":"http")"},
             Case{R"({"type":"Rule"})", R"("type":"Rule")"},
             Case{R"({"subscriptionInfo":{"Upload":1}})",
                  R"("subscriptionInfo":{"Upload":1,"Download":0,"Total":0,"Expire":0})"},
             Case{R"({"subscriptionInfo":{"upload":5,"Total":7}})",
                  R"("subscriptionInfo":{"Upload":0,"Download":0,"Total":7,"Expire":0})"},
             Case{R"({"subscriptionInfo":[1,2,3]})",
                  R"("subscriptionInfo":{"Upload":1,"Download":2,"Total":3,"Expire":0})"},
             Case{R"({"subscriptionInfo":{"Total":-1}})", R"("Total":-1)"},
             Case{R"({"updatedAt":null,"subscriptionInfo":null})",
                  R"("updatedAt":null,"subscriptionInfo":null)"},
             Case{R"({"extra":{"a":[1,2]},"hidden":true})",
                  R"("subscriptionInfo":null,"extra":{"a":[1,2]},"hidden":true})"},
         }) {
        auto p = deserialize_proxy_provider_reply(c.body, kUrl);
        ASSERT_TRUE(p) << c.body << ": " << p.error().render();
        std::string out;
        serialize_proxy_provider_json(out, *p);
        EXPECT_NE(out.find(c.written_part), std::string::npos) << c.body << " wrote " << out;
    }
}

TEST(ProxyProviders, RefusesBadValues) {
    struct Case {
        std::string_view body, cause;
    };
    // An array is refused for the provider itself but accepted for its usage record, where it
    // fails at the fifth element. 9223372036854775808 is one above the largest signed 64-bit
    // value, so it is a number of the right kind with an invalid value, while 1.5 is of the wrong
    // type.
    for (const Case& c : {
             Case{"[]", "invalid type: sequence, expected struct ProxyProvider"},
             Case{R"({"name":null})", "invalid type: null, expected a string"},
             Case{R"({"name":"a","name":"b"})", "duplicate field `name`"},
             Case{R"({"subscriptionInfo":[1,2,3,4,5]})", "trailing characters"},
             Case{R"({"subscriptionInfo":{"Total":9223372036854775808}})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"subscriptionInfo":{"Total":1.5}})",
                  "invalid type: floating point `1.5`, expected i64"},
             Case{R"({"subscriptionInfo":{"Total":"10"}})", "invalid type: string \"10\", expected i64"},
             Case{R"({"subscriptionInfo":"x"})",
                  "invalid type: string \"x\", expected struct SubScriptionInfo"},
             Case{R"({"proxies":[[]]})", "invalid type: sequence, expected struct Proxy"},
             Case{R"({"vehicleType":null})", "invalid type: null, expected a string"},
         }) {
        auto p = deserialize_proxy_provider_reply(c.body, kUrl);
        ASSERT_FALSE(p) << c.body;
        // A result of 0 from rfind at position 0 means that the text begins with the cause, so
        // what follows it does not matter.
        EXPECT_EQ(first_line(p.error()).rfind(c.cause, 0), 0u) << c.body << " gave " << p.error().render();
    }
    // An absent member and an empty map both mean no providers. The array form is accepted for the
    // wrapper, and an empty one also lacks the member.
    for (std::string_view body : {"{}", "[]", R"({"providers":{}})"}) {
        auto all = deserialize_proxy_providers_reply(body, kUrl);
        ASSERT_TRUE(all) << body;
        EXPECT_TRUE(all->providers.empty());
    }
    // The member may be absent but not null. The other two bodies fail for text after the object
    // and for a provider given as an array.
    for (std::string_view body :
         {R"({"providers":null})", R"({"providers":{}}x)", R"({"providers":{"a":[]}})"}) {
        EXPECT_FALSE(deserialize_proxy_providers_reply(body, kUrl)) << body;
    }
    // Provider names are map keys, so a repeat replaces the earlier entry, while the repeated
    // field name above is an error.
    auto twice =
        deserialize_proxy_providers_reply(R"({"providers":{"a":{"name":"1"},"a":{"name":"2"}}})", kUrl);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->providers.at("a").name, "2");
}

// Rules have the same keys for reading and writing, so the written text is read again without
// changes.
TEST(Rules, FixtureSurvivesReadWriteRead) {
    auto first = deserialize_rules_reply(testing::read_controller_fixture("rules.json"), kUrl);
    ASSERT_TRUE(first) << first.error().render();
    ASSERT_EQ(first->rules.size(), 23u);
    // The first and last rules are checked by place, because the list must keep the order of the
    // reply.
    EXPECT_EQ(first->rules.front().type, RuleKind::RuleSet);
    EXPECT_EQ(first->rules.back().type, RuleKind::Match);
    EXPECT_EQ(first->rules[20].size, 0);
    // A size of -1 must survive as a signed number and not be taken for a missing value.
    EXPECT_EQ(first->rules[0].size, -1);
    std::string written;
    serialize_rules_json(written, *first);
    auto second = deserialize_rules_reply(written, kUrl);
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_EQ(*second, *first);
}

TEST(Rules, ReadsAndWritesEachRule) {
    struct Case {
        std::string_view body, written;
    };
    // Here the whole output is compared. In the array form of the reply, the outer array stands
    // for the wrapper and its first element is the rule list. The type "domain" differs from
    // "Domain" in case, so it is kept as text, and the unknown key is written after size.
    for (
        const Case& c : {
            Case{"{}", R"({"rules":[]})"},
            Case{"[]", R"({"rules":[]})"},
            Case{R"({"rules":[{}]})",
                 R"({"rules":[{"type":"Domain","index":0,"payload":"","proxy":"","size":0}]})"},
            Case{R"([[{"type":"Network","size":-1}]])",
                 R"({"rules":[{"type":"Network","index":0,"payload":"","proxy":"","size":-1}]})"},
            Case{
                R"({"rules":[{"type":"domain","extra":{"disabled":false}}]})",
                R"({"rules":[{"type":"domain","index":0,"payload":"","proxy":"","size":0,"extra":{"disabled":false}}]})"},
            Case{R"({"rules":[{"type":""}]})",
                 R"({"rules":[{"type":"","index":0,"payload":"","proxy":"","size":0}]})"},
        }) {
        auto rules = deserialize_rules_reply(c.body, kUrl);
        ASSERT_TRUE(rules) << c.body << ": " << rules.error().render();
        std::string out;
        serialize_rules_json(out, *rules);
        EXPECT_EQ(out, c.written) << c.body;
    }
    // 2147483648 is one above the largest signed 32-bit value. A rule may not be given as an
    // array, and [[],[]] has a second element where the wrapper has one member.
    for (std::string_view body :
         {R"({"rules":null})", R"({"rules":{}})", R"({"rules":[{"size":2147483648}]})",
          R"({"rules":[{"size":1.5}]})", R"({"rules":[{"size":"3"}]})", R"({"rules":[{"payload":null}]})",
          R"({"rules":[{"type":null}]})", R"({"rules":[{"proxy":"a","proxy":"b"}]})", R"({"rules":[[]]})",
          R"({"rules":[]} x)", "[[],[]]"}) {
        EXPECT_FALSE(deserialize_rules_reply(body, kUrl)) << body;
    }
}

TEST(RuleProviders, FixtureSurvivesReadWriteRead) {
    auto first =
        deserialize_rule_providers_reply(testing::read_controller_fixture("providers_rules.json"), kUrl);
    ASSERT_TRUE(first) << first.error().render();
    ASSERT_EQ(first->providers.size(), 5u);
    const RuleProvider& inline_provider = first->providers.at("lan-inline");
    // The format is none of the three listed names, so it is held as Other together with its text.
    EXPECT_TRUE(inline_provider.format.is_other());
    EXPECT_EQ(inline_provider.format.text(), "");
    EXPECT_EQ(inline_provider.vehicle_type, VehicleKind::Inline);
    // RuleProvider has no field for "payload", so the key must turn up among the kept ones; the
    // final comparison then shows that it is written too.
    EXPECT_TRUE(inline_provider.other_fields.contains("payload"));
    EXPECT_EQ(first->providers.at("cncidr").behavior, RuleBehaviorKind::IPCIDR);
    std::string written;
    serialize_rule_providers_json(written, *first);
    auto second = deserialize_rule_providers_reply(written, kUrl);
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_EQ(*second, *first);
}

TEST(RuleProviders, ReadsAndRefuses) {
    auto empty = deserialize_rule_providers_reply(R"({"providers":{"p":{}}})", kUrl);
    ASSERT_TRUE(empty);
    std::string out;
    serialize_rule_providers_json(out, *empty);
    // A rule provider without keys gets the first name of each enumeration, hence type Proxy, and
    // updatedAt is an empty string where a proxy provider has null.
    EXPECT_EQ(out, R"({"providers":{"p":{"behavior":"Domain","format":"YamlRule","name":"","ruleCount":0,)"
                   R"("type":"Proxy","updatedAt":"","vehicleType":"File"}}})");
    // 4294967295 is the largest unsigned 32-bit value and is accepted; the refused bodies below
    // include 4294967296, one more. Both enumeration texts are unlisted spellings and must be
    // kept.
    auto other = deserialize_rule_providers_reply(
        R"({"providers":{"p":{"behavior":"ipcidr","format":"mrs","ruleCount":4294967295}}})", kUrl);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->providers.at("p").behavior.text(), "ipcidr");
    EXPECT_EQ(other->providers.at("p").format.text(), "mrs");
    EXPECT_EQ(other->providers.at("p").rule_count, 4294967295u);
    // Each body breaks one rule: null or an array for the map, a count below zero, above the range
    // or in quotes, a null time, a repeated field, and a provider given as an array.
    for (std::string_view body :
         {R"({"providers":null})", R"({"providers":[]})", R"({"providers":{"p":{"ruleCount":-1}}})",
          R"({"providers":{"p":{"ruleCount":4294967296}}})", R"({"providers":{"p":{"ruleCount":"12"}}})",
          R"({"providers":{"p":{"updatedAt":null}}})", R"({"providers":{"p":{"format":"a","format":"b"}}})",
          R"({"providers":{"p":[]}})"}) {
        EXPECT_FALSE(deserialize_rule_providers_reply(body, kUrl)) << body;
    }
}

}  // namespace
}  // namespace norvane::controller
