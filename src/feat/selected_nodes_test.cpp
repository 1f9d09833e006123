/*
 * Checks on hand-built groups how stored choices are matched with the core's reply, without a
 * running core or a profile file.
 */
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

ProxyMap snapshot(std::vector<std::pair<std::string, Proxy>> groups) {
    ProxyMap out;
    for (auto& [name, proxy] : groups) out.insert_or_assign(name, std::move(proxy));
    return out;
}

TEST(SelectedNodes, ConfirmationAndPendingGroups) {
    auto core = snapshot({{"G", group(ProxyKind::Selector, {"A", "B"}, "A")},
                          {"E", group(ProxyKind::Selector, {}, std::nullopt)}});
    controller::Proxies reply;
    reply.proxies.insert_or_assign("G", core.at("G"));
    reply.proxies.insert_or_assign("Other", core.at("E"));
    // Both records of G share one entry, X is not in the reply, and no record names Other, so one
    // group remains.
    EXPECT_EQ(groups_for({{"G", "A"}, {"G", "B"}, {"X", "A"}}, reply).size(), 1u);
    EXPECT_FALSE(needs_selection_confirmation({{"G", "B"}}, core));
    EXPECT_TRUE(needs_selection_confirmation({{"G", "C"}}, core));
    EXPECT_TRUE(needs_selection_confirmation({{"E", "A"}}, core));
    EXPECT_TRUE(needs_selection_confirmation({{"X", "A"}}, core));
    // Without a node there is nothing to confirm, although the core lacks X.
    EXPECT_FALSE(needs_selection_confirmation({{"X", std::nullopt}}, core));
    // G is on A, so its records for B and C each add it, the one for A does not, and the missing X
    // counts as pending.
    EXPECT_EQ(pending_selected_groups({{"G", "B"}, {"G", "C"}, {"G", "A"}, {"X", "A"}}, core),
              (std::vector<std::string>{"G", "G", "X"}));
}

}  // namespace
}  // namespace norvane::feat
