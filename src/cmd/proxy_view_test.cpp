/*
 * Checks how core and provider replies are joined into the proxies page's snapshot and how that
 * snapshot is written. Helpers form the replies as JSON; build() sends them through the real
 * deserializers, takes group order and memberships from YAML text, builds the view, writes it and
 * parses the result again. The tests read that parsed JSON, which covers the view and the writer
 * together. The last one compares the raw text instead, as nlohmann's default object sorts its
 * keys and would hide their written order.
 */
#include "src/cmd/proxy_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/values/yaml.hpp"

namespace norvane::cmd {
namespace {

using nlohmann::json;

controller::Proxies proxies_from(const json& body) {
    // A rejected body is reported with its message and gives an empty reply, so the test goes on
    // without reading a missing value.
    auto read = controller::deserialize_proxies_reply(body.dump(), "/proxies");
    EXPECT_TRUE(read) << read.error().render();
    return read ? *read : controller::Proxies{};
}

controller::ProxyProviders providers_from(const json& body) {
    auto read = controller::deserialize_proxy_providers_reply(body.dump(), "/providers/proxies");
    EXPECT_TRUE(read) << read.error().render();
    return read ? *read : controller::ProxyProviders{};
}

json node(std::string type) {
    return {{"type", std::move(type)}, {"history", json::array()}, {"udp", true}};
}
json group(std::string type, std::vector<std::string> all) {
    return {{"type", std::move(type)},
            {"all", std::move(all)},
            {"now", all.empty() ? "" : all.front()},
            {"history", json::array()}};
}
json provider(std::string vehicle, std::vector<std::pair<std::string, std::string>> nodes) {
    json list = json::array();
    for (auto& [name, type] : nodes) {
        json n = node(type);
        n["name"] = name;
        list.push_back(n);
    }
    return {{"type", "Proxy"}, {"vehicleType", std::move(vehicle)}, {"proxies", list}};
}

struct Built {
    ProxyViewV1 view;
    json json_view;
};

// Empty YAML stands for no runtime configuration (a null mapping), and absent providers for a
// failed fetch, which differs from a reply with no providers in it.
Built build(const json& proxies, const std::optional<json>& providers, std::string_view runtime_yaml) {
    std::optional<values::YamlMapping> mapping;
    if (!runtime_yaml.empty()) {
        auto value = values::parse_yaml_value(runtime_yaml);
        EXPECT_TRUE(value && value->is_mapping());
        mapping = value->as_mapping();
    }
    const values::YamlMapping* m = mapping ? &*mapping : nullptr;
    std::optional<controller::ProxyProviders> fetched;
    if (providers) fetched = providers_from(*providers);
    Built out;
    // Needs a name of its own: build_proxy_view takes both replies by non-const reference and
    // moves the delay histories out of them.
    auto table = proxies_from({{"proxies", proxies}});
    out.view = build_proxy_view(enhance::collect_runtime_group_names(m), table,
                                enhance::collect_group_provider_members(m), fetched);
    std::string text;
    write_json(text, out.view);
    out.json_view = json::parse(text);
    return out;
}

// The member references of one group, as "kind:target" texts.
std::vector<std::string> members_of(const json& view, std::string_view name) {
    std::vector<std::string> out;
    // GLOBAL stands apart under "global" and is not searched. An unknown group gives the same
    // empty list as a group without members.
    for (const auto& g : view["groups"]) {
        if (g["name"] != name) continue;
        for (const auto& m : g["members"]) {
            std::string kind = m["kind"];
            if (kind == "group") out.push_back("group:" + m["name"].get<std::string>());
            if (kind == "node") out.push_back("node:" + m["recordId"].get<std::string>());
            if (kind == "unresolved") out.push_back("unresolved:" + m["reason"].get<std::string>());
        }
    }
    return out;
}

// Three kinds of membership: one provider, two in order, and include-all less two types. The
// pattern says "vmess" while the node's type is "Vmess", so the Excl case also depends on letter
// case being ignored.
const char* kRuntime = R"(
proxy-providers:
  a: {type: http}
  b: {type: http}
proxy-groups:
  - {name: OnlyB, type: select, use: [b]}
  - {name: Twice, type: select, use: [a, b]}
  - {name: Excl, type: select, include-all: true, exclude-type: "vmess|Trojan"}
)";

// Provider "a" (index 0) and "b" (index 1) each have a node "hk"; only "b" has "jp".
json two_providers() {
    // The last number of a provider node's id is its place in the list, so b's jp is p:1:1. The
    // "default" provider holds DIRECT again, which would give that name a second candidate if it
    // were counted.
    return {{"providers",
             {{"a", provider("HTTP", {{"hk", "Vmess"}, {"tw", "Trojan"}})},
              {"b", provider("HTTP", {{"hk", "Trojan"}, {"jp", "Shadowsocks"}})},
              {"default", provider("Compatible", {{"DIRECT", "Direct"}})}}}};
}

TEST(ProxyView, MembersResolveToGroupsCoreNodesAndTheRightProviderNode) {
    // Core ids count the non-group names in sorted order: Both, DIRECT and REJECT become c:0, c:1
    // and c:2, and the groups between them take no number.
    json proxies = {
        {"DIRECT", node("Direct")},
        {"REJECT", node("Reject")},
        {"Both", node("Http")},
        {"GLOBAL", group("Selector", {"OnlyB", "DIRECT"})},
        {"OnlyB", group("Selector", {"hk", "jp", "GLOBAL", "DIRECT", "nowhere"})},
        {"Twice", group("Selector", {"hk", "hk", "hk"})},
        {"Excl", group("Selector", {"hk", "tw", "jp"})},
        {"Free", group("Selector", {"hk", "jp", "Both"})},
    };
    auto built = build(proxies, two_providers(), kRuntime);
    const json& v = built.json_view;

    struct Case {
        std::string group;
        std::vector<std::string> members;
    };
    const Case cases[] = {
        // "use: [b]" picks the second provider's hk; GLOBAL is a group although not in "groups".
        {"OnlyB", {"node:p:1:0", "node:p:1:1", "group:GLOBAL", "node:c:1", "unresolved:missing"}},
        // Match list [a's hk, b's hk]: occurrences take them in turn, then the first again.
        {"Twice", {"node:p:0:0", "node:p:1:0", "node:p:0:0"}},
        // Vmess and Trojan excluded: hk has no match and two candidates; tw's one candidate still counts.
        {"Excl", {"unresolved:ambiguous", "node:p:0:1", "node:p:1:1"}},
        // No provider membership: same-named nodes are ambiguous, single ones resolve.
        {"Free", {"unresolved:ambiguous", "node:p:1:1", "node:c:0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(members_of(v, c.group), c.members) << c.group;

    EXPECT_EQ(v["orderSource"], "runtime");
    std::vector<std::string> order;
    for (const auto& g : v["groups"]) order.push_back(g["name"]);
    // Free is not in the runtime configuration, so it follows the three groups that are.
    EXPECT_EQ(order, (std::vector<std::string>{"OnlyB", "Twice", "Excl", "Free"}));
    EXPECT_EQ(v["global"]["name"], "GLOBAL");
    EXPECT_EQ(v["direct"], "c:1");
    // DIRECT and REJECT lead, whatever their ids; Both comes after them and is listed although it
    // is also a member of Free.
    EXPECT_EQ(v["standalone"], (json{"c:1", "c:2", "c:0"}));
    // The Compatible provider takes no part.
    ASSERT_EQ(v["providers"].size(), 2u);
    EXPECT_EQ(v["providers"][1]["proxyRecordIds"], (json{"p:1:0", "p:1:1"}));
    EXPECT_EQ(v["records"]["p:1:0"]["source"],
              (json{{"kind", "provider"}, {"providerName", "b"}, {"proxyName", "hk"}}));
    EXPECT_EQ(v["records"]["c:0"]["source"], (json{{"kind", "core"}, {"proxyName", "Both"}}));
}

TEST(ProxyView, ProvidersUnavailableLeaveOnlyGroupsAndCoreNodesResolved) {
    // Without provider data hk might still exist, so its reason is provider-unavailable, where the
    // first test gets missing for a name that no fetched reply holds.
    json proxies = {{"DIRECT", node("Direct")},
                    {"G", group("Selector", {"DIRECT", "hk", "H"})},
                    {"H", group("URLTest", {})}};
    auto v = build(proxies, std::nullopt, kRuntime).json_view;
    EXPECT_EQ(v["providerState"], "unavailable");
    EXPECT_EQ(v["providers"], json::array());
    EXPECT_EQ(members_of(v, "G"),
              (std::vector<std::string>{"node:c:0", "unresolved:provider-unavailable", "group:H"}));
    EXPECT_EQ(members_of(v, "H"), std::vector<std::string>{});
    // Read directly as well, since members_of would return an empty list even if H were gone.
    EXPECT_EQ(v["groups"][1]["members"], json::array());
    // None of kRuntime's groups is in this reply, so its order counts for nothing.
    EXPECT_EQ(v["orderSource"], "fallback");
    EXPECT_TRUE(v["global"].is_null());
}

TEST(ProxyView, RecordIdsAndGroupOrderFollowNamesWhenTheRuntimeGivesNoOrder) {
    json proxies = {{"C", group("Selector", {})}, {"A", group("Selector", {})}, {"B", group("Selector", {})}};
    // The zero padding makes name order match number order, so N00 to N11 become c:0 to c:11 and
    // REJECT c:12. Two-digit ids are needed to show the byte order of the records.
    for (int i = 0; i < 12; ++i)
        proxies["N" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = node("Http");
    proxies["REJECT"] = node("Reject");

    struct Case {
        std::string runtime;
        std::vector<std::string> order;
        std::string source;
    };
    // In the first case B and A come as configured, and C, which is not configured, last. X and Y
    // match no group of the reply, so that case falls back to name order like the empty one.
    const Case cases[] = {
        {"proxy-groups: [{name: B}, {name: A}]", {"B", "A", "C"}, "runtime"},
        {"proxy-groups: [{name: X}, {name: Y}]", {"A", "B", "C"}, "fallback"},
        {"", {"A", "B", "C"}, "fallback"},
    };
    for (const auto& c : cases) {
        auto v = build(proxies, json{{"providers", json::object()}}, c.runtime).json_view;
        std::vector<std::string> order;
        for (const auto& g : v["groups"]) order.push_back(g["name"]);
        EXPECT_EQ(order, c.order) << c.runtime;
        EXPECT_EQ(v["orderSource"], c.source) << c.runtime;
        EXPECT_EQ(v["providerState"], "ready");
        EXPECT_TRUE(v["direct"].is_null());
        // REJECT sorts last by name (c:12) but leads the standalone list without DIRECT.
        EXPECT_EQ(v["standalone"].front(), "c:12");
        std::vector<std::string> ids;
        for (auto it = v["records"].begin(); it != v["records"].end(); ++it) ids.push_back(it.key());
        // Text order, not number order: c:10, c:11 and c:12 come before c:2, which would be sixth.
        EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 5),
                  (std::vector<std::string>{"c:0", "c:1", "c:10", "c:11", "c:12"}));
    }
}

TEST(ProxyView, WritesKeysInTheirOrderAndLeavesOutAbsentOptionalOnes) {
    // Only udp and tfo are given, so the other three flags must be written as false, while absent
    // optional fields such as icon are left out. Absent global and direct, by contrast, are
    // written as null.
    json proxies = {{"hk",
                     {{"type", "Vmess"},
                      {"history", {{{"time", "t1"}, {"delay", 120}}}},
                      {"id", "x1"},
                      {"udp", true},
                      {"tfo", true}}}};
    json providers = {{"providers",
                       {{"p",
                         {{"type", "Proxy"},
                          {"vehicleType", "File"},
                          {"updatedAt", "2026-01-01"},
                          {"subscriptionInfo", {{"Upload", 1}, {"Download", 2}, {"Total", 3}, {"Expire", 4}}},
                          {"proxies", json::array()}}}}}};
    auto built = build(proxies, providers, "");
    std::string text;
    write_json(text, built.view);
    EXPECT_EQ(
        text,
        R"({"schemaVersion":1,"orderSource":"fallback","providerState":"ready","global":null,)"
        R"("direct":null,"groups":[],"records":{"c:0":{"recordId":"c:0","name":"hk","type":"Vmess",)"
        R"("history":[{"time":"t1","delay":120}],"id":"x1","udp":true,"xudp":false,"tfo":true,)"
        R"("mptcp":false,"smux":false,"source":{"kind":"core","proxyName":"hk"}}},)"
        R"("standalone":["c:0"],"providers":[{"name":"p","vehicleType":"File","updatedAt":"2026-01-01",)"
        R"("subscriptionInfo":{"upload":1,"download":2,"total":3,"expire":4},"proxyRecordIds":[]}]})");
}

}  // namespace
}  // namespace norvane::cmd
