/*
 * Tests for merging a Merge item into a configuration, for lower-casing top-level keys and for the
 * runtime key order. The merge and lower-casing tests compare whole documents as text, while the
 * ordering test looks at the key names alone.
 */
#include "src/enhance/merge.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

TEST(MergeIntoConfig, Cases) {
    struct Case {
        const char* what;
        const char* merge;
        const char* config;
        const char* expected;
    };
    // In the row with "DNS" and "dns" both keys become "dns" before merging, and the later value
    // replaces the earlier one, so enable: false is lost and the configuration keeps enable: true.
    // The "fallback-filter" row shows the limit of the dns merge: its ipcidr list disappears,
    // whereas the same shape under "tun" would keep it.
    const Case cases[] = {
        {"key case of the item", "Mixed-Port: 7891", "mixed-port: 7890\nmode: rule",
         "mixed-port: 7891\nmode: rule"},
        {"numeric top-level key ignored", "1: x\nmode: global", "mode: rule", "mode: global"},
        {"DNS and dns: the later one merges", "DNS: {enable: false}\ndns: {ipv6: true}",
         "dns: {enable: true}", "dns: {enable: true, ipv6: true}"},
        {"rules replaced whole", "rules: [a, b]", "rules: [x, y, z]", "rules: [a, b]"},
        {"dns merges one level", "dns: {enable: true}", "dns: {enable: false, nameserver: [1.1.1.1]}",
         "dns: {enable: true, nameserver: [1.1.1.1]}"},
        {"nested dns table replaced", "dns: {fallback-filter: {geoip: false}}",
         "dns: {fallback-filter: {geoip: true, ipcidr: [a]}}", "dns: {fallback-filter: {geoip: false}}"},
        {"hosts replaced whole", "hosts: {a.com: 1.1.1.1}", "hosts: {b.com: 2.2.2.2, c.com: 3.3.3.3}",
         "hosts: {a.com: 1.1.1.1}"},
        {"tun merges deeply", "tun: {stack: gvisor}", "tun: {enable: true, stack: system, mtu: 1500}",
         "tun: {enable: true, stack: gvisor, mtu: 1500}"},
        {"dns into a non-mapping", "dns: {enable: true}", "dns: 5", "dns: {enable: true}"},
        {"nested keys keep their case", "tun: {Stack: gvisor}", "tun: {stack: system}",
         "tun: {stack: system, Stack: gvisor}"},
        {"new keys are appended", "b: 2\na: 1", "c: 3", "c: 3\nb: 2\na: 1"},
        {"tagged value replaces a mapping", "tun: !custom {stack: x}", "tun: {stack: y}",
         "tun: !custom {stack: x}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump(merge_into_config(ym(c.merge), ym(c.config))), normal(c.expected)) << c.what;
    }
}

TEST(LowercaseKeys, TopLevelOnlyLaterDuplicateWinsInEarlierPlace) {
    // "b: 4" takes over the first place, which "B" opened; "3" is no text and goes away, and the
    // tag on "A" is lost with its capital.
    auto m = ym("B: 1\n!tag A: 2\n3: x\nb: 4\nC: {Inner: 5}\n");
    // The cloning form runs first and must leave m intact, since the next line expects the same
    // result from it.
    EXPECT_EQ(dump(lowercase_keys_cloned(m)), normal("b: 4\na: 2\nc: {Inner: 5}"));
    EXPECT_EQ(dump(lowercase_keys(m)), normal("b: 4\na: 2\nc: {Inner: 5}"));
    // Only ASCII letters change.
    EXPECT_EQ(to_ascii_lowercase_key("ÄB-c").as_string(), "Äb-c");
}

TEST(OrderRuntimeConfigKeys, Cases) {
    struct Case {
        const char* config;
        std::vector<std::string> keys;
    };
    // The first row covers all three groups: "mode" and "port" are head keys, "dns" is in neither
    // list and stays between, and "proxies" comes before "rules" although the input has them the
    // other way round.
    const Case cases[] = {
        {"rules: []\ndns: {}\nmode: rule\nproxies: []\nport: 1", {"mode", "port", "dns", "proxies", "rules"}},
        // Taking "mode" out moves the last entry into its place.
        {"a: 1\nmode: rule\nb: 2\nc: 3", {"mode", "a", "c", "b"}},
        {"1: x\nz: 1", {"z"}},
        {"z: 1\ny: 2\nx: 3", {"z", "y", "x"}},
        {"rules: []\nproxy-groups: []\nproxies: []\nsecret: s\nmixed-port: 1",
         {"mixed-port", "secret", "proxies", "proxy-groups", "rules"}},
        // A tagged head key is dropped.
        {"!t mode: x\nmode: rule\nz: 1", {"mode", "z"}},
    };
    for (const auto& c : cases) {
        // Comparing the names as a list checks both which keys survive and their order.
        EXPECT_EQ(keys_of(order_runtime_config_keys(ym(c.config))), c.keys) << c.config;
    }
}

}  // namespace
}  // namespace norvane::enhance
