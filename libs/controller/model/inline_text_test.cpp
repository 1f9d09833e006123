// The compact text holders and the proxy table behave as the standard
// containers they stand in for.

#include "libs/controller/model/inline_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "libs/controller/model/proxy.hpp"

namespace norvane::controller {
namespace {

TEST(CompactTexts, KeepShortAndLongTextsThroughCopyMoveAndAssignment) {
    // The lengths are 0, 35, 39, 40 and 300. With kInline at 39, the fourth is the first to need
    // the heap.
    for (std::string text : {std::string(), std::string("2025-03-14T09:26:53.435473281+08:00"),
                             std::string(InlineText::kInline, 'x'), std::string(InlineText::kInline + 1, 'y'),
                             std::string(300, 'z')}) {
        InlineText t(text);
        EXPECT_EQ(t, text);
        EXPECT_EQ(t.size(), text.size());
        InlineText copy = t;
        EXPECT_EQ(copy, text);
        InlineText moved = std::move(copy);
        EXPECT_EQ(moved, text);
        InlineText other("short");
        // The target starts out short, so the two longest texts take it from the inline form to
        // the heap.
        other = moved;
        EXPECT_EQ(other, text);
        other = std::move(moved);
        EXPECT_EQ(other, text);
        // For a long text the view points into the very block that the assignment replaces.
        other = other.view();  // assigning its own text keeps it
        EXPECT_EQ(other, text);
    }
    EXPECT_LT(InlineText("a"), InlineText("b"));

    OptionalText none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(none.to_optional(), std::nullopt);
    OptionalText some = "DIRECT";
    EXPECT_EQ(some, "DIRECT");
    EXPECT_NE(some, none);
    OptionalText copy = some;
    *copy += "!";
    // The copy has a string of its own, so the change above does not reach the source.
    EXPECT_EQ(some, "DIRECT");
    EXPECT_EQ(copy.to_optional(), std::optional<std::string>("DIRECT!"));
    copy = std::optional<std::string>();
    EXPECT_EQ(copy, none);

    TextList list = std::vector<std::string>{"a", std::string(100, 'b')};
    EXPECT_EQ(list, (std::vector<std::string>{"a", std::string(100, 'b')}));
    // A list that only begins with the same items must not compare equal.
    EXPECT_NE(list, (std::vector<std::string>{"a"}));
    EXPECT_EQ(list, (TextList{"a", std::string(100, 'b')}));
}

TEST(ProxyTableTest, KeepsNamesInOrderAndTheLastOfARepeatedName) {
    auto named = [](std::string_view name) {
        Proxy p;
        p.name = name;
        return p;
    };
    std::vector<ProxyTable::value_type> entries;
    for (std::string_view name : {"c", "a", "b", "a", "c"})
        entries.emplace_back(InlineText(name), named(name));
    // Entries 3 and 4 are the second a and the second c. Setting udp on them lets the checks below
    // tell which of each pair stayed.
    entries[3].second.udp = true;
    entries[4].second.udp = true;
    ProxyTable table(std::move(entries));
    std::vector<std::string> names;
    for (const auto& [name, p] : table) names.emplace_back(name.view());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(table.at("a").udp);
    EXPECT_TRUE(table.at("c").udp);
    EXPECT_FALSE(table.at("b").udp);
    EXPECT_FALSE(table.contains("d"));
    EXPECT_THROW(table.at("d"), std::out_of_range);

    table.insert_or_assign("bb", named("bb"));
    // The key stays a while the record under it is named a2, so listing p.name below shows that
    // the value was replaced. The new bb has to land between b and c.
    table.insert_or_assign("a", named("a2"));
    names.clear();
    for (const auto& [name, p] : table) names.emplace_back(p.name.view());
    EXPECT_EQ(names, (std::vector<std::string>{"a2", "b", "bb", "c"}));
}

}  // namespace
}  // namespace norvane::controller
