/*
 * Covers the three clean-ups with tables of inline YAML. Fingerprint rows hold a whole
 * configuration, while group and tunnel rows hold just the part under test, which is set into a
 * fixed surrounding of proxies, providers and groups before parsing. Results are compared either
 * as dumped text or as parsed values, with the row's description printed on a mismatch.
 */
#include "src/enhance/group_refs.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

TEST(GlobalClientFingerprint, Cases) {
    struct Case {
        const char* what;
        const char* config;
        const char* expected;
    };
    // In the first row the padded value arrives as "chrome", the upper-case type matches,
    // hysteria2 is not in the list, and the null fingerprint of the ss proxy counts as already
    // set. Blank and numeric values leave the global key in place, whereas a usable one is removed
    // even without proxies.
    const Case cases[] = {
        {"proxies of the listed types take it trimmed, as last key",
         "global-client-fingerprint: '  chrome '\n"
         "proxies: [{type: vmess, a: 1}, {type: VLESS}, {type: hysteria2}, {type: ss, client-fingerprint: ~},"
         " {type: socks5}, {type: http}, {type: anytls}, {type: trojan}, text]",
         "proxies: [{type: vmess, a: 1, client-fingerprint: chrome}, {type: VLESS, client-fingerprint: "
         "chrome},"
         " {type: hysteria2}, {type: ss, client-fingerprint: ~}, {type: socks5, client-fingerprint: chrome},"
         " {type: http, client-fingerprint: chrome}, {type: anytls, client-fingerprint: chrome},"
         " {type: trojan, client-fingerprint: chrome}, text]"},
        {"blank leaves everything", "global-client-fingerprint: '  '\nproxies: [{type: vmess}]",
         "global-client-fingerprint: '  '\nproxies: [{type: vmess}]"},
        {"numeric leaves everything", "global-client-fingerprint: 5", "global-client-fingerprint: 5"},
        {"removed without proxies", "a: 1\nglobal-client-fingerprint: chrome\nb: 2", "a: 1\nb: 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump(apply_global_client_fingerprint(ym(c.config))), normal(c.expected)) << c.what;
    }
}

TEST(CheckGroupMemberReferences, Cases) {
    struct Case {
        const char* what;
        // One group as flow YAML, placed first in the list that the loop builds.
        const char* group;
        const char* expected;
    };
    // Known in these rows are p1, plain, prov, G, Other and the built-in policies. In the provider
    // row "missing" is removed from "use" but prov remains, so the unknown x and y stay. In the
    // next row "use" ends up empty, so the members are checked and x goes.
    const Case common_config[] = {
        {"unknown member removed, built-ins kept, case counts",
         "{name: G, proxies: [p1, Gone, DIRECT, direct]}", "{name: G, proxies: [p1, DIRECT]}"},
        {"a provider keeps all members", "{name: G, use: [prov, missing], proxies: [x, y]}",
         "{name: G, use: [prov], proxies: [x, y]}"},
        {"only missing providers: members checked", "{name: G, use: [missing, 5], proxies: [x, p1]}",
         "{name: G, use: [], proxies: [p1]}"},
        {"PASS-RULE known, COMPATIBLE not", "{name: G, proxies: [PASS-RULE, COMPATIBLE, REJECT-DROP, PASS]}",
         "{name: G, proxies: [PASS-RULE, REJECT-DROP, PASS]}"},
        {"provider names and other groups count as members", "{name: G, proxies: [prov, Other, G, plain]}",
         "{name: G, proxies: [prov, Other, G, plain]}"},
        {"non-string members stay", "{name: G, proxies: [1, {a: b}, nope]}",
         "{name: G, proxies: [1, {a: b}]}"},
        {"tagged group mapping is edited", "!t {name: G, proxies: [nope]}", "!t {name: G, proxies: []}"},
    };
    for (const auto& c : common_config) {
        // Other is defined after the group under test, which shows that a reference to a later
        // group is accepted.
        std::string config = std::string("proxies: [{name: p1}, plain]\nproxy-providers: {prov: {}}\n") +
                             "proxy-groups: [" + c.group + ", {name: Other}]";
        auto out = check_group_member_references(ym(config));
        // The group under test is the first one, so front() picks it out and the added group is
        // not compared.
        EXPECT_EQ(out.find("proxy-groups")->as_sequence().front(), yv(c.expected)) << c.what;
    }
}

TEST(PruneDanglingTunnels, Cases) {
    struct Case {
        const char* what;
        const char* tunnels;
        const char* expected;
    };
    // A removed target leaves the tunnel entry behind, down to an empty mapping when "proxy" was
    // its one key. Lower-case "reject" is treated as an ordinary name and dropped because nothing
    // defines it. The name "plain" would pass as a group member but does not count for tunnels.
    const Case cases[] = {
        {"proxy from a provider only is dropped, REJECT kept, reject dropped",
         "[{network: [tcp], proxy: fromprovider}, {proxy: REJECT}, {proxy: reject}, {proxy: p1}, {proxy: G}]",
         "[{network: [tcp]}, {proxy: REJECT}, {}, {proxy: p1}, {proxy: G}]"},
        {"string entries are never touched", "[tcp/udp,127.0.0.1:53,8.8.8.8:53,gone]",
         "[tcp/udp,127.0.0.1:53,8.8.8.8:53,gone]"},
        {"plain string proxies and providers do not count", "[{proxy: plain}, {proxy: prov}]", "[{}, {}]"},
    };
    for (const auto& c : cases) {
        // The same proxies and providers as in the group test, so the two sets of accepted names
        // can be compared.
        std::string config = std::string("proxies: [{name: p1}, plain]\nproxy-providers: {prov: {}}\n") +
                             "proxy-groups: [{name: G}]\ntunnels: " + c.tunnels;
        auto m = ym(config);
        prune_dangling_tunnels(m);
        EXPECT_EQ(*m.find("tunnels"), yv(c.expected)) << c.what;
    }
}

// With nothing but DIRECT and REJECT as targets the function returns before it gathers names, so a
// "proxies" value that is no list plays no part and the dump stays the same.
TEST(PruneDanglingTunnels, OnlyBuiltinTargetsChangeNothing) {
    auto m = ym("tunnels: [{proxy: DIRECT}, {proxy: REJECT}]\nproxies: 5");
    auto before = dump(m);
    prune_dangling_tunnels(m);
    EXPECT_EQ(dump(m), before);
}

}  // namespace
}  // namespace norvane::enhance
