/*
 * Checks the digest that profile_dns_fingerprint derives from a profile's uid and its DNS policy
 * keys: which profiles give none, the exact value for one input, which edits change it and which
 * mapping keys make it fail. Profiles are inline YAML, and the cases that should succeed go
 * through one helper that strips the outer result.
 */
#include "src/enhance/dns_fingerprint.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

std::optional<std::string> fp(std::string_view uid, std::string_view profile) {
    auto r = profile_dns_fingerprint(uid, ym(profile));
    // A failure is recorded here before it is turned into nullopt, so a test that expects nullopt
    // still fails when the call returned an error.
    EXPECT_TRUE(r.has_value()) << profile;
    return r ? *r : std::nullopt;
}

TEST(ProfileDnsFingerprint, NoPolicyGivesNone) {
    // Absent, empty, blank, tagged and wrongly typed policy values all count as no policy, and so
    // does a dns section holding other keys alone.
    const char* profiles[] = {
        "mode: rule",
        "dns: [1]",
        "dns: {nameserver: [1.1.1.1], enhanced-mode: fake-ip}",
        "dns: {proxy-server-nameserver: [], nameserver-policy: {}}",
        "dns: {proxy-server-nameserver: '   '}",
        "dns: {proxy-server-nameserver: !t [1.1.1.1]}",
        "dns: {nameserver-policy: 5}",
    };
    for (const char* p : profiles) EXPECT_EQ(fp("u1", p), std::nullopt) << p;
}

TEST(ProfileDnsFingerprint, KnownDigest) {
    // SHA-256 of "u1", a zero byte and {"proxy-server-nameserver":["1.1.1.1"]}.
    auto f = fp("u1", "dns: {proxy-server-nameserver: [1.1.1.1], nameserver: [x]}");
    EXPECT_EQ(f, "d9aa2b9ce340b333fd6fa2f51aa837389e930fe2339b5e8a15203d943b0a3cc5");
}

TEST(ProfileDnsFingerprint, WhatChangesIt) {
    const char* policy =
        "dns: {nameserver-policy: {a.com: 1.1.1.1, b.com: 2.2.2.2}, proxy-server-nameserver: [x, y]}";
    auto base = fp("u1", policy);
    ASSERT_TRUE(base);
    EXPECT_NE(fp("u2", policy), base);
    EXPECT_EQ(
        fp("u1",
           "dns: {proxy-server-nameserver: [x, y], nameserver-policy: {b.com: 2.2.2.2, a.com: 1.1.1.1}}"),
        base);
    // Order inside a list counts, since [y, x] must differ from [x, y], while the order of mapping
    // keys above does not.
    EXPECT_NE(
        fp("u1",
           "dns: {nameserver-policy: {a.com: 1.1.1.1, b.com: 2.2.2.2}, proxy-server-nameserver: [y, x]}"),
        base);
    EXPECT_EQ(
        fp("u1",
           "dns: {nameserver-policy: {a.com: 1.1.1.1, b.com: 2.2.2.2}, proxy-server-nameserver: [x, y], "
           "nameserver: [z]}"),
        base);
}

TEST(ProfileDnsFingerprint, KeysThatCannotBeNamesFail) {
    auto r = profile_dns_fingerprint("u", ym("dns: {nameserver-policy: {a: {? [1] : x}}}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "key must be a string");
    auto f = profile_dns_fingerprint("u", ym("dns: {nameserver-policy: {.nan: x}}"));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().render(), "float key must be finite");
}

}  // namespace
}  // namespace norvane::enhance
