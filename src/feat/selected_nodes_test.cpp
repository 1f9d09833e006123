#include "src/feat/selected_nodes.hpp"

#include <gtest/gtest.h>

namespace norvane::feat {
namespace {

using config::PrfSelected;
using controller::Proxies;
using controller::Proxy;
using controller::ProxyKind;

Proxy group(ProxyKind kind, std::vector<std::string> all, std::optional<std::string> now) {
    Proxy p;
    p.type = kind;
    p.all = controller::TextList(all);
    p.now = controller::OptionalText(std::move(now));
    return p;
}

Proxies snapshot(std::vector<std::pair<std::string, Proxy>> groups) {
    Proxies out;
    for (auto& [name, proxy] : groups) out.proxies.insert_or_assign(name, std::move(proxy));
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct PlanCase {
    std::string what;
    std::vector<PrfSelected> stored;
    std::optional<Proxies> earlier;
    Proxies current;
    std::vector<PrfSelected> selected;
    Pairs activations;
    std::uint64_t repaired;
};

TEST(SelectedNodesPlan, DecidesEachRecordByTheCoresGroups) {
    const auto sel = [] { return group(ProxyKind::Selector, {"A", "B"}, "A"); };
    std::vector<PlanCase> cases{
        {"empty list", {}, std::nullopt, snapshot({}), {}, {}, 0},
        {"empty snapshot keeps records with now",
         {{"G", "A"}, {"H", std::nullopt}},
         std::nullopt,
         snapshot({}),
         {{"G", "A"}},
         {},
         1},
        {"only the last record of a group counts",
         {{"G", "A"}, {"G", "B"}},
         std::nullopt,
         snapshot({{"G", sel()}}),
         {{"G", "B"}},
         {{"G", "B"}},
         1},
        {"the core's current choice needs no selection",
         {{"G", "A"}},
         std::nullopt,
         snapshot({{"G", sel()}}),
         {{"G", "A"}},
         {},
         0},
        {"a record without a name is dropped", {{std::nullopt, "A"}}, std::nullopt, snapshot({}), {}, {}, 1},
        {"a selectable group without members waits",
         {{"G", "A"}},
         std::nullopt,
         snapshot({{"G", group(ProxyKind::Selector, {}, std::nullopt)}}),
         {{"G", "A"}},
         {},
         0},
        {"immediate plan keeps a node the group lacks",
         {{"G", "C"}},
         std::nullopt,
         snapshot({{"G", sel()}}),
         {{"G", "C"}},
         {},
         0},
        {"confirmation rewrites a node still missing",
         {{"G", "C"}},
         snapshot({{"G", sel()}}),
         snapshot({{"G", sel()}}),
         {{"G", "A"}},
         {},
         1},
        {"confirmation keeps a group the earlier snapshot had",
         {{"G", "A"}},
         snapshot({{"G", sel()}}),
         snapshot({}),
         {{"G", "A"}},
         {},
         0},
        {"confirmation drops a group neither snapshot had",
         {{"G", "A"}},
         snapshot({}),
         snapshot({}),
         {},
         {},
         1},
        {"a relay group takes its current member",
         {{"R", "C"}},
         std::nullopt,
         snapshot({{"R", group(ProxyKind::Relay, {"A", "B"}, "A")}}),
         {{"R", "A"}},
         {},
         1},
        {"a relay group keeps a stored current member",
         {{"R", "A"}},
         std::nullopt,
         snapshot({{"R", group(ProxyKind::Relay, {"A", "B"}, "A")}}),
         {{"R", "A"}},
         {},
         0},
        {"names differ by case", {{"g", "A"}}, snapshot({{"G", sel()}}), snapshot({{"G", sel()}}), {}, {}, 1},
    };
    for (const auto& c : cases) {
        auto plan = plan_selected_nodes_activation(c.stored, c.earlier ? &*c.earlier : nullptr, c.current);
        EXPECT_EQ(plan.selected, c.selected) << c.what;
        EXPECT_EQ(plan.activations, c.activations) << c.what;
        EXPECT_EQ(plan.repaired_count, c.repaired) << c.what;
    }
}

TEST(SelectedNodesPlan, ConfirmationAndPendingGroups) {
    auto core = snapshot({{"G", group(ProxyKind::Selector, {"A", "B"}, "A")},
                          {"E", group(ProxyKind::Selector, {}, std::nullopt)}});
    EXPECT_FALSE(needs_selection_confirmation({{"G", "B"}}, core));
    EXPECT_TRUE(needs_selection_confirmation({{"G", "C"}}, core));
    EXPECT_TRUE(needs_selection_confirmation({{"E", "A"}}, core));
    EXPECT_TRUE(needs_selection_confirmation({{"X", "A"}}, core));
    EXPECT_FALSE(needs_selection_confirmation({{"X", std::nullopt}}, core));
    EXPECT_EQ(pending_selected_groups({{"G", "B"}, {"G", "C"}, {"G", "A"}, {"X", "A"}}, core),
              (std::vector<std::string>{"G", "G", "X"}));
}

}  // namespace
}  // namespace norvane::feat
