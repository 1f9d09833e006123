/*
 * Feeds small configurations with odd names, tags, repeats and wrong types to the two group
 * readers, and checks the interface list on the machine that runs the tests.
 */
#include "src/enhance/group_readers.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

// The second A, the numeric name, the bare string x and the empty name drop out, while the tagged
// group with its tagged name C is still found.
TEST(GroupReaders, NamesInDefinitionOrder) {
    auto m =
        ym("proxy-groups: [{name: A}, {name: GLOBAL}, {name: B}, {name: A}, {name: ''}, {name: 5}, x,"
           " !t {name: !t C}]");
    EXPECT_EQ(collect_runtime_group_names(&m), (std::vector<std::string>{"A", "B", "C"}));
    // A mapping where a sequence is expected gives empty results, just as a null configuration
    // does.
    auto wrong = ym("proxy-groups: {name: A}");
    EXPECT_TRUE(collect_runtime_group_names(&wrong).empty());
    EXPECT_TRUE(collect_group_provider_members(&wrong).empty());
    EXPECT_TRUE(collect_runtime_group_names(nullptr).empty());
    EXPECT_TRUE(collect_group_provider_members(nullptr).empty());
}

TEST(GroupReaders, ProviderMembership) {
    auto m = ym(R"(
proxy-providers: {p2: {}, p1: {}, 7: {}}
proxy-groups:
  - {name: all, include-all: true, use: [x]}
  - {name: allp, include-all-providers: !t true}
  - {name: str, include-all: 'true', use: [p1]}
  - {name: dup, use: [p1, 7, p1], exclude-type: Vmess|Trojan}
  - {name: pieces, exclude-type: a||b}
  - {name: empty, exclude-type: ''}
  - {name: G, use: [p1]}
  - {name: G, use: [p2]}
  - {name: GLOBAL}
  - {name: ''}
)");
    using M = GroupProviderMembership;
    // The empty name and "GLOBAL" have entries here, unlike in the name list. G is defined twice
    // and keeps p2 alone, and the numeric provider key 7 is missing from the sorted list of "all".
    std::map<std::string, M> expected = {
        {"", M{}},
        {"G", M{{"p2"}, {}}},
        {"GLOBAL", M{}},
        {"all", M{{"p1", "p2"}, {}}},
        // Under a tag the core keeps the text, as for 'true'.
        {"allp", M{}},
        {"dup", M{{"p1", "p1"}, {"Vmess", "Trojan"}}},
        {"empty", M{}},
        {"pieces", M{{}, {"a", "", "b"}}},
        {"str", M{{"p1"}, {}}},
    };
    EXPECT_EQ(collect_group_provider_members(&m), expected);
}

TEST(GroupReaders, InterfaceNamesAreListedOnce) {
    auto names = list_network_interface_names();
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    // Needs a host whose loopback interface is called "lo", as on Linux.
    EXPECT_TRUE(unique.contains("lo"));
}

}  // namespace
}  // namespace norvane::enhance
