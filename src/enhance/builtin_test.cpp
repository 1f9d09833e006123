/*
 * Runs the built-in enhancements over a table of small configurations and compares the dumped
 * result with the expected YAML. The cases cover the switch, the choice of core, the lower-casing
 * of keys and both edits, including values the edits must leave alone.
 */
#include "src/enhance/builtin.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

TEST(BuiltinEnhancements, Cases) {
    struct Case {
        const char* what;
        const char* config;
        const char* core;
        bool enabled;
        const char* expected;
    };
    // Tags are looked through when matching but kept where nothing is replaced: the proxy '!t
    // {type: !t hysteria, alpn: h2}' keeps both tags and only its alpn becomes [h2]. The plain
    // 'text' element shows that a proxy which is no mapping is skipped and stays in its place.
    const Case cases[] = {
        {"disabled keeps script mode", "mode: script", "pallow-mihomo", false, "mode: script"},
        {"stable core", "Mode: script", "pallow-mihomo", true, "mode: rule"},
        {"alpha core", "mode: !t script", "pallow-mihomo-alpha", true, "mode: rule"},
        {"other core: unchanged, keys included", "Mode: script", "Pallow-Mihomo", true, "Mode: script"},
        {"capital Script stays", "mode: Script", "pallow-mihomo", true, "mode: Script"},
        {"keys lower-cased even without edits", "Port: 1", "pallow-mihomo", true, "port: 1"},
        {"hysteria alpn becomes a list",
         "proxies: [{name: a, type: hysteria, alpn: h3, up: 1}, {name: b, type: hysteria2, alpn: h3},"
         " {name: c, type: hysteria, alpn: [h3]}, !t {name: d, type: !t hysteria, alpn: h2}, text]",
         "pallow-mihomo", true,
         "proxies: [{name: a, type: hysteria, alpn: [h3], up: 1}, {name: b, type: hysteria2, alpn: h3},"
         " {name: c, type: hysteria, alpn: [h3]}, !t {name: d, type: !t hysteria, alpn: [h2]}, text]"},
        {"proxies that is no sequence", "proxies: {a: 1}", "pallow-mihomo", true, "proxies: {a: 1}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump(apply_builtin_enhancements(ym(c.config), c.core, c.enabled)), normal(c.expected))
            << c.what;
    }
}

}  // namespace
}  // namespace norvane::enhance
