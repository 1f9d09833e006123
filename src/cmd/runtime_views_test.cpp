/*
 * Checks the masked configuration views, the script log and the dialer chain against small YAML
 * configurations. runtime_with parses the text into a runtime, and chain_names reads the chain
 * view's YAML back into a list of names, so the chain cases depend on names and their order but
 * not on layout.
 */
#include "src/cmd/runtime_views.hpp"

#include <gtest/gtest.h>

#include "libs/values/yaml.hpp"

namespace norvane::cmd {
namespace {

config::IRuntime runtime_with(std::string_view yaml) {
    config::IRuntime runtime;
    auto value = values::parse_yaml_value(yaml);
    EXPECT_TRUE(value && value->is_mapping());
    // On bad YAML the configuration stays unset, so the failed expectation is reported without
    // reading a missing value.
    if (value && value->is_mapping()) runtime.config = value->as_mapping();
    return runtime;
}

// The names of the chain's nodes, in answer order.
std::vector<std::string> chain_names(const config::IRuntime& runtime, std::string_view exit_node) {
    auto text = runtime_proxy_chain_yaml(runtime, exit_node);
    EXPECT_TRUE(text) << text.error().render();
    if (!text) return {};
    auto value = values::parse_yaml_value(*text);
    std::vector<std::string> names;
    for (const auto& node : value->as_mapping().find("proxies")->as_sequence())
        names.push_back(node.as_mapping().find("name")->as_string());
    return names;
}

TEST(ProxyChainView, FollowsDialerLinksBackToTheFirstHop) {
    struct Case {
        std::string nodes;
        std::string exit_node;
        std::vector<std::string> chain;
    };
    // An exit node without a link gives an empty chain, while one whose link names no node still
    // gives itself. In the A and B cycle the walk takes A, then B, meets A again and stops;
    // reversed, that is B, A.
    const Case cases[] = {
        {"[{name: C, dialer-proxy: B}, {name: B, dialer-proxy: A}, {name: A}, {name: D}]",
         "C",
         {"A", "B", "C"}},
        {"[{name: C}, {name: A}]", "C", {}},
        {"[{name: A}]", "missing", {}},
        {"[{name: C, dialer-proxy: B}]", "C", {"C"}},
        // The first node of that name with a link starts the walk.
        {"[{name: C}, {name: C, dialer-proxy: A}, {name: A}]", "C", {"A", "C"}},
        // A cycle stops at the first node met again.
        {"[{name: A, dialer-proxy: B}, {name: B, dialer-proxy: A}]", "A", {"B", "A"}},
        {"[{name: A, dialer-proxy: A}]", "A", {"A"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chain_names(runtime_with("proxies: " + c.nodes), c.exit_node), c.chain) << c.nodes;
}

TEST(ProxyChainView, NodesAreMaskedAndMissingPiecesFail) {
    // B has no link and joins by the last lookup, C by the walk, so both ways into the chain are
    // checked for masking.
    auto runtime = runtime_with(
        "proxies: [{name: B, server: b.example.com, port: 1}, "
        "{name: C, server: 203.0.113.9, dialer-proxy: B}]");
    auto text = runtime_proxy_chain_yaml(runtime, "C");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("example.com"), std::string::npos) << *text;
    EXPECT_EQ(text->find("203.0.113.9"), std::string::npos) << *text;

    EXPECT_EQ(runtime_proxy_chain_yaml(config::IRuntime{}, "C").error().render(),
              "failed to parse config to yaml file");
    EXPECT_EQ(runtime_proxy_chain_yaml(runtime_with("proxies: {a: 1}"), "C").error().render(),
              "failed to get proxies or proxy-groups");
    EXPECT_EQ(runtime_config_yaml(config::IRuntime{}).error().render(),
              "failed to parse config to yaml file");
}

TEST(RuntimeViews, NothingGeneratedYetAndTheScriptLog) {
    config::IRuntime empty;
    // Nothing generated yet is a success without a value here, while the YAML view fails for the
    // same runtime.
    EXPECT_EQ(runtime_config_json(empty).value(), std::nullopt);
    EXPECT_EQ(runtime_logs_json(empty), "{}");
    empty.script_logs["s1"] = {{"log", "\"hi\""}, {"error", "1"}};
    EXPECT_EQ(runtime_logs_json(empty), R"({"s1":[["log","\"hi\""],["error","1"]]})");

    auto runtime = runtime_with("mode: rule\nproxies: [{name: A, server: a.example.org, port: 1}]\n");
    auto json = runtime_config_json(runtime);
    ASSERT_TRUE(json && *json);
    EXPECT_EQ(json->value().find("a.example.org"), std::string::npos);
    // The prefix ends before the server, so the text put in place of the address is left open,
    // while the key order is fixed.
    EXPECT_TRUE(json->value().starts_with(R"({"mode":"rule","proxies":[{"name":"A")")) << **json;
    auto yaml = runtime_config_yaml(runtime);
    ASSERT_TRUE(yaml);
    EXPECT_TRUE(yaml->starts_with("mode: rule\n")) << *yaml;
}

}  // namespace
}  // namespace norvane::cmd
