/*
 * Table-driven tests for laying a base core configuration over a profile and for the address and
 * port rules around it. Each table row holds YAML text that is parsed, run through one function
 * and compared with the expected text, ports or address. The port reader depends on the controller
 * address rule, so a configuration with no usable controller address still yields port 9097, which
 * is why that number appears in expectations whose input never mentions it.
 */
#include "src/enhance/listener_ports.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

TEST(ApplyListenerPorts, Cases) {
    // The three switches are independent inputs, so a row can turn one listener off while the
    // others stay on; what is printed when a row fails.
    struct Case {
        const char* what;
        const char* profile;
        const char* base;
        bool socks, http, controller;
        const char* expected;
    };
    const Case cases[] = {
        {"socks off drops the port", "socks-port: 1080", "socks-port: 7891", false, true, true, ""},
        {"socks on takes the base's", "socks-port: 1080", "socks-port: 7891", true, true, true,
         "socks-port: 7891"},
        {"base without socks-port keeps the profile's", "socks-port: 1080", "mode: rule", false, false, true,
         "socks-port: 1080\nmode: rule"},
        {"http off drops port", "port: 8080\nx: 1", "port: 7890", true, false, true, "x: 1"},
        {"redir-port of the base is not used", "a: 1", "redir-port: 7892", true, true, true, "a: 1"},
        {"redir-port of the profile stays", "redir-port: 7895", "redir-port: 7892", true, true, true,
         "redir-port: 7895"},
        {"tproxy-port always goes when the base has one", "tproxy-port: 7893", "tproxy-port: ~", true, true,
         true, ""},
        {"tproxy-port stays when the base has none", "tproxy-port: 7893", "mode: rule", true, true, true,
         "tproxy-port: 7893\nmode: rule"},
        {"controller off empties the address", "external-controller: 0.0.0.0:1",
         "external-controller: 127.0.0.1:9097", true, true, false, "external-controller: ''"},
        {"controller on takes the base's", "external-controller: 0.0.0.0:1",
         "external-controller: 127.0.0.1:9097", true, true, true, "external-controller: 127.0.0.1:9097"},
        {"profile controller stays without base key", "external-controller: 0.0.0.0:1", "mode: rule", true,
         true, false, "external-controller: 0.0.0.0:1\nmode: rule"},
        {"tun merges base keys over the profile's", "tun: {enable: true, stack: system, mtu: 1500}",
         "tun: {stack: gvisor}", true, true, true, "tun: {enable: true, stack: gvisor, mtu: 1500}"},
        {"tun into a profile without one", "a: 1", "tun: {stack: gvisor}", true, true, true,
         "a: 1\ntun: {stack: gvisor}"},
        {"other keys are set in place or appended", "mode: global\nlog-level: info",
         "log-level: debug\nmode: rule", true, true, true, "mode: rule\nlog-level: debug"},
        {"mixed-port is set", "mixed-port: 1", "mixed-port: 7897", false, false, false, "mixed-port: 7897"},
    };
    for (const auto& c : cases) {
        // The base is merged key by key, so a key the profile already has keeps its position and a
        // new one goes to the end.
        auto out = apply_listener_ports(ym(c.profile), ym(c.base), c.socks, c.http, c.controller);
        EXPECT_EQ(dump(out), normal(c.expected)) << c.what;
    }
}

TEST(ApplyAllowLanBindAddress, LoopbackBecomesAnyAddress) {
    // When changed is false the whole configuration must come back as it went in, not just the
    // bind address.
    struct Case {
        const char* config;
        bool changed;
    };
    const Case cases[] = {
        {"allow-lan: true\nbind-address: '[::1]'", true},
        {"allow-lan: true\nbind-address: '  LOCALHOST  '", true},
        {"allow-lan: true\nbind-address: 127.0.0.1", true},
        {"allow-lan: true\nbind-address: '127.1'", true},
        {"allow-lan: true\nbind-address: '127.0.1'", true},
        {"allow-lan: true\nbind-address: 127.000.000.001", true},
        {"allow-lan: true\nbind-address: '0:0:0:0:0:0:0:1'", true},
        {"allow-lan: true\nbind-address: '127.16777215'", true},
        {"allow-lan: true\nbind-address: '127.16777216'", false},
        {"allow-lan: true\nbind-address: 127.256.0.1", false},
        {"allow-lan: true\nbind-address: 192.168.1.2", false},
        {"allow-lan: true\nbind-address: '::'", false},
        {"allow-lan: false\nbind-address: 127.0.0.1", false},
        {"allow-lan: 'true'\nbind-address: 127.0.0.1", false},
        {"allow-lan: true\nbind-address: !t 127.0.0.1", true},
        // Under a tag the core keeps the text: "true" there is no boolean.
        {"allow-lan: !t true\nbind-address: 127.0.0.1", false},
    };
    for (const auto& c : cases) {
        auto in = ym(c.config);
        // The input is passed as a copy, so it stays available for the comparisons below.
        auto out = apply_allow_lan_bind_address(in);
        if (c.changed) {
            EXPECT_EQ(*out.find("bind-address"), values::YamlValue("*")) << c.config;
            // The key list must match too, which shows that the address is replaced in its place
            // and not removed and added again.
            EXPECT_EQ(keys_of(out), keys_of(in)) << c.config;
        } else {
            EXPECT_EQ(dump(out), dump(in)) << c.config;
        }
    }
}

TEST(ReadListenerPorts, Cases) {
    struct Case {
        const char* base;
        std::optional<std::uint16_t> socks, http;
        std::set<std::uint16_t> ports;
    };
    // A port may be text with a plus sign, so '+7890' counts as 7890, but 70000, -1 and '7x' are
    // no 16-bit ports and are skipped without an error. The mixed-port 7897 is not collected. In
    // the last row localhost is a name and not a numeric address, so the controller falls back to
    // 9097, and the tagged socks-port adds nothing.
    const Case cases[] = {
        {"port: '+7890'\nexternal-controller: 127.0.0.1:9090", {}, {}, {7890, 9090}},
        {"port: 70000\nsocks-port: -1\nredir-port: '7x'\nexternal-controller: :9091", {}, {}, {9091}},
        {"tproxy-port: 7895\nredir-port: 7892\nmixed-port: 7897", {}, {}, {7892, 7895, 9097}},
        {"external-controller: '[::1]:9092'", 7891, 7890, {7890, 7891, 9092}},
        {"external-controller: localhost:9090\nsocks-port: !t 1", {}, {}, {9097}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_listener_ports(ym(c.base), c.socks, c.http), c.ports) << c.base;
    }
    struct Settings {
        std::optional<std::uint16_t> pallow_socks_port = 1080;
        std::optional<std::uint16_t> pallow_port;
    };
    EXPECT_EQ(read_listener_ports(ym("a: 1"), Settings{}), (std::set<std::uint16_t>{1080, 9097}));
}

TEST(ExternalControllerAddress, Cases) {
    struct Case {
        const char* config;
        const char* address;
    };
    const Case cases[] = {
        {"a: 1", "127.0.0.1:9097"},
        {"external-controller: ' :9090 '", "127.0.0.1:9090"},
        {"external-controller: 0.0.0.0:80", "0.0.0.0:80"},
        {"external-controller: '[0:0::1]:80'", "[::1]:80"},
        {"external-controller: ''", "127.0.0.1:9097"},
        {"external-controller: 9090", "127.0.0.1:9097"},
        {"external-controller: 'host:80'", "127.0.0.1:9097"},
        {"external-controller: '1.2.3.4:65536'", "127.0.0.1:9097"},
    };
    for (const auto& c : cases) EXPECT_EQ(external_controller_address(ym(c.config)), c.address) << c.config;
}

}  // namespace
}  // namespace norvane::enhance
