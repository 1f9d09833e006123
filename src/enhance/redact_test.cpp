/*
 * Checks that the hosts of proxy nodes vanish from a runtime configuration. Masking a node also
 * gathers the names it hid; these are ordered into a list, and HostMasker replaces them in other
 * text. The tests on whole documents show the combined effect, the `redaction` ones a single step.
 */
#include "src/enhance/redact.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

TEST(RedactRuntimeNodes, WithoutNodesNothingChanges) {
    auto in = ym("mode: rule\nrules: ['DOMAIN,a.example.com,DIRECT']\nproxies: 5");
    EXPECT_EQ(dump(redact_runtime_nodes(in)), dump(in));
}

TEST(RedactRuntimeNodes, NodeHostsAreMaskedAndCollected) {
    redaction::CollectedNames names;
    auto node = yv(R"({name: HK 1, server: Node1.Example.com, port: 443, sni: cdn.example.net,
        ws-opts: {headers: {Host: cdn.example.net}}, servername: [a.io, '  '], peer: '***', host: 8})");
    redaction::redact_node_value(node, {}, names);
    EXPECT_EQ(node, yv(R"({name: HK 1, server: '***', port: 443, sni: '***',
        ws-opts: {headers: {Host: '***'}}, servername: ['***', '***'], peer: '***', host: 8})"));
    // Names are gathered in lower case and once each, so cdn.example.net from `sni` and from the
    // Host header is one entry. The blank string and the ready "***" add none.
    EXPECT_EQ(names.hosts, (std::set<std::string>{"a.io", "cdn.example.net", "node1.example.com"}));
    // Only the `server` name adds its registrable domain here; example.net and a.io come from
    // other fields and stay out.
    EXPECT_EQ(names.domains, (std::set<std::string>{"example.com"}));
}

TEST(RedactRuntimeNodes, AddressesAreHostsButNoDomains) {
    redaction::CollectedNames names;
    // Blanks and brackets around a host are stripped before it is collected: ' [x.org] ' becomes
    // x.org.
    auto node = yv("{server: 1.2.3.4, endpoint: '[2001:db8::1]', obfs-host: ' [x.org] '}");
    redaction::redact_node_value(node, {}, names);
    EXPECT_EQ(names.hosts, (std::set<std::string>{"1.2.3.4", "2001:db8::1", "x.org"}));
    EXPECT_TRUE(names.domains.empty());
}

// The domain is the last two labels, or three when those two form a shared suffix:
// a.b.example.co.uk gives example.co.uk. Without a dot the result is empty, and a trailing dot
// counts as an empty last label.
TEST(RedactRuntimeNodes, RegistrableDomain) {
    struct Case {
        const char* host;
        const char* domain;
    };
    const Case cases[] = {
        {"node1.example.com", "example.com"},
        {"a.b.example.co.uk", "example.co.uk"},
        {"x.example.com.cn", "example.com.cn"},
        {"a.example.io", "example.io"},
        {"example.com", "example.com"},
        {"localhost", ""},
        {"co.uk", "co.uk"},
        {"a.b.", "b."},
    };
    for (const auto& c : cases) EXPECT_EQ(redaction::registrable_domain(c.host), c.domain) << c.host;
}

TEST(RedactRuntimeNodes, MaskPassOverOtherSections) {
    auto config = ym(R"(
proxies:
  - {name: node1.example.com, server: node1.example.com, port: 443}
  - {name: ip, server: 1.2.3.4}
proxy-groups:
  - {name: G, proxies: [node1.example.com]}
rules:
  - DOMAIN-SUFFIX,node1.example.com,DIRECT
  - DOMAIN,api.example.com,Proxy
  - DOMAIN-SUFFIX,myexample.com,DIRECT
  - DOMAIN,example.com-cdn.net,DIRECT
  - IP-CIDR,1.2.3.4/32,DIRECT
  - IP-CIDR,11.2.3.45/32,DIRECT
  - DOMAIN,EDGE.EXAMPLE.COM,DIRECT
dns:
  nameserver-policy: {'+.example.com': 1.1.1.1}
hosts:
  a.example.com: 10.0.0.1
  b.example.com: 10.0.0.2
node1.example.com: top-level keys stay
)");
    auto out = redact_runtime_nodes(config);
    EXPECT_EQ(dump(out), normal(R"(
proxies:
  - {name: node1.example.com, server: '***', port: 443}
  - {name: ip, server: '***'}
proxy-groups:
  - {name: G, proxies: [node1.example.com]}
rules:
  - DOMAIN-SUFFIX,***,DIRECT
  - DOMAIN,api.***,Proxy
  - DOMAIN-SUFFIX,myexample.com,DIRECT
  - DOMAIN,example.com-cdn.net,DIRECT
  - IP-CIDR,***/32,DIRECT
  - IP-CIDR,11.2.3.45/32,DIRECT
  - DOMAIN,EDGE.***,DIRECT
dns:
  nameserver-policy: {'+.***': 1.1.1.1}
hosts:
  a.***: 10.0.0.1
  b.***: 10.0.0.2
node1.example.com: top-level keys stay
)"));
    // The configuration handed in is not changed.
    EXPECT_EQ(config.find("proxies")->as_sequence()[0].find("server")->as_string(), "node1.example.com");
}

TEST(RedactRuntimeNodes, KeysThatMaskAlikeMerge) {
    auto config = ym(R"(
proxies: [{server: a.example.com}, {sni: b.example.com}]
hosts: {a.example.com: first, b.example.com: second, c: third}
)");
    // Both host keys become "***", so they collapse into one entry, and the later value, "second",
    // wins.
    EXPECT_EQ(dump(redact_runtime_nodes(config)), normal(R"(
proxies: [{server: '***'}, {sni: '***'}]
hosts: {'***': second, c: third}
)"));
}

TEST(RedactRuntimeNodes, Providers) {
    auto config = ym(R"(
proxy-providers:
  p1: {url: 5, payload: [{server: hidden.example.org}], path: ./hidden.example.org.yaml}
  p2: [url]
rules: [hidden.example.org]
)");
    // Hosts from an inline payload are masked in the rules too, but `path` keeps its text. A `url`
    // is masked even as the number 5; p2 is a list, not a mapping, and stays.
    EXPECT_EQ(dump(redact_runtime_nodes(config)), normal(R"(
proxy-providers:
  p1: {url: '***', payload: [{server: '***'}], path: ./hidden.example.org.yaml}
  p2: [url]
rules: ['***']
)"));
}

// The core takes "URL" and "Payload" for "url" and "payload": the address
// of a subscription and its inline nodes are masked in any letter case.
TEST(RedactRuntimeNodes, ProviderKeysInOtherLetterCases) {
    auto config = ym(R"(
proxy-providers:
  p1: {URL: 'https://sub.example.net/s?token=t', Payload: [{server: hidden.example.org}]}
rules: [hidden.example.org]
)");
    EXPECT_EQ(dump(redact_runtime_nodes(config)), normal(R"(
proxy-providers:
  p1: {URL: '***', Payload: [{server: '***'}]}
rules: ['***']
)"));
}

TEST(HostMasker, WholeNamesOnlyInListOrder) {
    struct Case {
        std::vector<std::string> names;
        const char* text;
        const char* masked;  // nullptr: unchanged
    };
    // The lists are already in the order build_mask_list gives. An earlier replacement changes the
    // text a later name meets: once bar.baz is masked, foo.bar no longer occurs. An underscore
    // ends a name, a hyphen does not.
    const Case cases[] = {
        {{"hk1.example.com", "example.com"}, "x hk1.example.com y.example.com", "x *** y.***"},
        {{"example.com"}, "myexample.com", nullptr},
        {{"example.com"}, "Edge.Example.COM/path", "Edge.***/path"},
        {{"example.com"}, "example.com_x", "***_x"},
        {{"a.a"}, "a.a.a", "***.a"},
        // Equal lengths go in byte order: "bar.baz" before "foo.bar".
        {{"bar.baz", "foo.bar"}, "foo.bar.baz", "foo.***"},
        // A name that begins with a boundary character is rejected next to
        // a letter, but matches once that letter's name became "***".
        {{".example.com", "hk"}, "hk.example.com", "***.example.com"},
        {{"hkabc", ".io"}, "hkabc.io", "******"},
        {{"2001:db8::1"}, "ip6:2001:db8::1/128", "ip6:***/128"},
        {{"*.example.com"}, "+*.example.com", "+***"},
    };
    for (const auto& c : cases) {
        redaction::HostMasker masker(c.names);
        auto out = masker.mask_text(c.text);
        if (c.masked == nullptr) {
            EXPECT_FALSE(out) << c.text;
        } else {
            EXPECT_EQ(out, c.masked) << c.text;
        }
    }
}

TEST(HostMasker, MaskListIsLongestFirst) {
    redaction::CollectedNames names;
    names.hosts = {"b.io", "aa.io", "x.example.com"};
    names.domains = {"example.com", "b.io"};
    // The lengths are 13, 11, 5 and 4, and b.io, present in both sets, is listed once. With
    // example.com first, x.example.com would only become "x.***".
    EXPECT_EQ(redaction::build_mask_list(names),
              (std::vector<std::string>{"x.example.com", "example.com", "aa.io", "b.io"}));
}

}  // namespace
}  // namespace norvane::enhance
