/*
 * Runs apply_proxy_chain on small YAML documents and compares the resulting links as one line of
 * text. Each case starts from a fresh node list in which A and C already have a dialer, so
 * leftover links would show.
 */
#include "src/cmd/proxy_chain.hpp"

#include <gtest/gtest.h>

#include "libs/values/yaml.hpp"

namespace norvane::cmd {
namespace {

values::YamlValue yaml(std::string_view text) {
    auto value = values::parse_yaml_value(text);
    // EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_TRUE(value) << text;
    return value ? *value : values::YamlValue();
}

// "name<-dialer" for every node, in order.
std::string links(const values::YamlMapping& config) {
    std::string out;
    for (const auto& node : config.find("proxies")->as_sequence()) {
        const auto& m = node.as_mapping();
        out += m.find("name")->as_string();
        if (const auto* d = m.find("dialer-proxy")) out += "<-" + (d->is_string() ? d->as_string() : "?");
        out += ' ';
    }
    return out;
}

TEST(ProxyChain, StripsEveryLinkThenLinksTheListedNodes) {
    const char* nodes =
        "proxies: [{name: A, dialer-proxy: Z}, {name: B}, {name: C, dialer-proxy: A}, {name: D}]";
    struct Case {
        std::optional<std::string> chain;
        std::string links;
    };
    // In the second case X is no node, yet B still dials through it. In the third, B is listed
    // twice and its later predecessor C replaces A. The plain text "A" is not a list, so it only
    // strips.
    const Case cases[] = {
        {"[A, B, C]", "A B<-A C<-B D "},
        {"[X, B]", "A B<-X C D "},
        {"[A, B, C, B]", "A B<-C C<-B D "},
        {"[A]", "A B C D "},
        {"A", "A B C D "},
        {std::nullopt, "A B C D "},
    };
    for (const auto& c : cases) {
        auto config = yaml(nodes).as_mapping();
        std::optional<values::YamlValue> chain;
        if (c.chain) chain = yaml(*c.chain);
        apply_proxy_chain(config, chain);
        EXPECT_EQ(links(config), c.links) << c.chain.value_or("none");
    }
    // Without a node list nothing changes.
    auto config = yaml("mode: rule").as_mapping();
    apply_proxy_chain(config, yaml("[A, B]"));
    EXPECT_EQ(config, yaml("mode: rule").as_mapping());
}

}  // namespace
}  // namespace norvane::cmd
