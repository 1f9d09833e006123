/*
 * Runs both DNS edits over tables of inline YAML and compares the dumped result with the expected
 * text put through normal(). The first table covers the TUN switch, the second the settings file
 * laid over a profile. Each row names its rule, and that name is printed when the comparison
 * fails.
 */
#include "src/enhance/dns_tun.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

TEST(AdjustDnsFakeIpIpv6, Cases) {
    struct Case {
        const char* what;
        const char* config;
        bool tun;
        const char* expected;
    };
    const Case cases[] = {
        {"tun off touches only tun", "dns: {enable: false}\ntun: {stack: gvisor}", false,
         "dns: {enable: false}\ntun: {stack: gvisor, enable: false}"},
        {"tun on fills a missing dns", "ipv6: true", true,
         "ipv6: true\ndns: {enable: true, ipv6: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16, "
         "fake-ip-range6: '2001:2::0/64'}\ntun: {enable: true}"},
        {"redir-host is left alone", "dns: {enhanced-mode: redir-host, enable: false}", true,
         "dns: {enhanced-mode: redir-host, enable: false}\ntun: {enable: true}"},
        {"enable and ipv6 always set",
         "ipv6: false\ndns: {enable: false, ipv6: true, fake-ip-range: 10.0.0.1/8}", true,
         "ipv6: false\ndns: {enable: true, ipv6: false, fake-ip-range: 10.0.0.1/8, enhanced-mode: fake-ip}\n"
         "tun: {enable: true}"},
        {"tun that is no mapping is replaced", "tun: 5", false, "tun: {enable: false}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump(adjust_dns_fake_ip_ipv6(ym(c.config), c.tun)), normal(c.expected)) << c.what;
    }
}

TEST(ApplyDnsSettings, Cases) {
    struct Case {
        const char* what;
        const char* config;
        const char* file;
        const char* expected;
        // What the second returned mapping should hold; an empty text means that nothing was taken
        // from the file.
        const char* applied;
    };
    // In the first row "enable: false" and "nameserver: []" count as empty, so the profile's true
    // and [a] survive and the applied part lists the two other keys. In the IPv6 row the blank
    // range is dropped, then filled with the default after the applied part was recorded, so it
    // shows up in the configuration but not there.
    const Case cases[] = {
        {"empty values are dropped and not guarded", "dns: {enable: true, nameserver: [a]}",
         "dns: {enable: false, nameserver: [], ipv6: true, enhanced-mode: redir-host}",
         "dns: {enable: true, nameserver: [a], ipv6: true, enhanced-mode: redir-host}",
         "dns: {ipv6: true, enhanced-mode: redir-host}"},
        {"top-level keys without dns", "mode: rule", "enhanced-mode: fake-ip\nnameserver: [1.1.1.1]",
         "mode: rule\ndns: {enhanced-mode: fake-ip, nameserver: [1.1.1.1]}",
         "dns: {enhanced-mode: fake-ip, nameserver: [1.1.1.1]}"},
        {"dns that is a string applies only hosts", "dns: {enable: true}\nhosts: {x: 1}",
         "hosts: {router.lan: 10.0.0.1}\ndns: text", "dns: {enable: true}\nhosts: {router.lan: 10.0.0.1}",
         "hosts: {router.lan: 10.0.0.1}"},
        {"ipv6 range filled but not guarded", "a: 1",
         "dns: {ipv6: true, enhanced-mode: fake-ip, fake-ip-range6: ' '}",
         "a: 1\ndns: {ipv6: true, enhanced-mode: fake-ip, fake-ip-range6: '2001:2::0/64'}",
         "dns: {ipv6: true, enhanced-mode: fake-ip}"},
        {"empty hosts dropped", "hosts: {a: 1}", "hosts: {}\ndns: {}", "hosts: {a: 1}\ndns: {}", ""},
        {"profile dns keys stay, file keys replace", "dns: {a: 1, b: 2}", "dns: {b: 3, c: 4}",
         "dns: {a: 1, b: 3, c: 4}", "dns: {b: 3, c: 4}"},
    };
    for (const auto& c : cases) {
        // Both halves are compared, because a value can be right in the configuration and still be
        // wrongly reported as applied.
        auto [out, applied] = apply_dns_settings(ym(c.config), ym(c.file));
        EXPECT_EQ(dump(out), normal(c.expected)) << c.what;
        EXPECT_EQ(dump(applied), normal(c.applied)) << c.what;
    }
}

}  // namespace
}  // namespace norvane::enhance
