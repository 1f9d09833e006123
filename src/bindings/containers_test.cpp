// The container and result descriptions over the system's own types: the
// form of each, and the order in which a fresh collection receives the named
// types it registers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/bindings/catalogue.hpp"
#include "libs/bindings/generic_types.hpp"
#include "src/bindings/named_types.hpp"

namespace norvane::bindings {
namespace {

using Kind = TypeShape::Kind;

// A name missing from the entry table throws here, so a misspelt name in a test fails with that
// name in the message instead of dereferencing a null pointer.
const NamedTypeEntry& entry(std::string_view name) {
    const NamedTypeEntry* found = find_named_type(name);
    if (!found) throw std::logic_error("no named type " + std::string(name));
    return *found;
}
// The lookup waits until the describer runs, and the closure keeps only a view of the name. The
// names passed in are string literals, which outlive the closure; a temporary string would not.
Describe own(std::string_view name) {
    return [name](TypeCollection& c) { return c.reference(entry(name)); };
}
std::string id(std::string_view name) {
    return identity_of(entry(name));
}
// Text is expected in place, as the primitive under the text type's own identity, even while the
// in-place setting is off. Comparing against a bare primitive would therefore fail.
const TypeShape kText = inline_of(identity_of(kTextType), primitive(PrimitiveKind::String));
TypeShape text_pair(TypeCollection& c) {
    return describe_pair(c, describe_text, describe_text);
}
Describe optional_text() {
    return [](TypeCollection& c) { return nullable(describe_text(c)); };
}
Describe nothing() {
    return [](TypeCollection&) { return unit(); };
}

// Names come out in the sequence records() yields them, which the order tests below take as the
// sequence of registration.
std::vector<std::string> order(const TypeCollection& c) {
    std::vector<std::string> out;
    for (const auto* r : c.records()) out.push_back(r->name);
    return out;
}

TEST(ContainerDescriptions, EachHasItsFormAndLeavesTheInPlaceSettingAsItWas) {
    const std::string vec = identity_of(kListType);
    const std::string hash = identity_of(kMapType);
    const std::string btree = identity_of(kOrderedMapType);
    // The operation is kept as a function rather than as a finished shape because each row is run
    // three times: twice on one fresh collection and once on a collection with the in-place
    // setting on.
    struct Case {
        std::string description;
        std::function<TypeShape(TypeCollection&)> operation;
        TypeShape expected;
    };
    std::vector<Case> cases;
    for (std::string_view name :
         {"WebDavFile", "DelayHistory", "InterfaceAddress", "NetworkInterfaceView", "JsonValue", "UnlockItem",
          "UpdateLineStatus", "ProxyGroupView", "ProxyMemberRef", "ProxyProviderView", "ListenerTransport",
          "LocalBackupFile", "IPallowTestItem", "PrfSelected", "PrfItem", "PendingFailure"})
        cases.push_back({"list of " + std::string(name),
                         [name](TypeCollection& c) { return describe_list(c, own(name)); },
                         inline_of(vec, list_of(reference_to(id(name))))});
    // Expected form while the setting is off: a reference to the shared generic result with its
    // two arguments, not a copy of its fields. The failure argument is the same for each row, so
    // only the success shape varies.
    auto two_way = [](TypeShape t) {
        return reference_to(std::string(kResultIdentity),
                            {{"T", std::move(t)}, {"E", reference_to(id("CommandFailure"))}});
    };
    auto pairs_list = inline_of(vec, list_of(tuple_of({kText, kText})));
    cases.push_back({"list of pairs (text, text)",
                     [](TypeCollection& c) { return describe_list(c, text_pair); }, pairs_list});
    cases.push_back({"map from text to text",
                     [](TypeCollection& c) { return describe_text_map(c, describe_text); },
                     inline_of(hash, map_of(kText, kText))});
    cases.push_back({"map from text to list of pairs",
                     [](TypeCollection& c) {
                         return describe_text_map(
                             c, [](TypeCollection& in) { return describe_list(in, text_pair); });
                     },
                     inline_of(hash, map_of(kText, pairs_list))});
    cases.push_back({"map from text to JsonValue",
                     [](TypeCollection& c) { return describe_text_map(c, own("JsonValue")); },
                     inline_of(hash, map_of(kText, reference_to(id("JsonValue"))))});
    for (std::string_view name : {"ProxyNodeView", "ProfileDnsSettings"})
        cases.push_back({"ordered map from text to " + std::string(name),
                         [name](TypeCollection& c) { return describe_text_map(c, own(name), true); },
                         inline_of(btree, map_of(kText, reference_to(id(name)), true))});
    cases.push_back({"pair (text, text)", text_pair, tuple_of({kText, kText})});
    cases.push_back({"pair (text, list of UpdateLineStatus)",
                     [](TypeCollection& c) {
                         return describe_pair(c, describe_text, [](TypeCollection& in) {
                             return describe_list(in, own("UpdateLineStatus"));
                         });
                     },
                     tuple_of({kText, inline_of(vec, list_of(reference_to(id("UpdateLineStatus"))))})});
    for (std::string_view name : {"IPallow", "IProfiles"})
        cases.push_back({std::string(name) + " behind a shared handle in a box",
                         [name](TypeCollection& c) { return describe_shared(c, own(name)); },
                         reference_to(id(name))});
    cases.push_back(
        {"two-way result of optional text",
         [](TypeCollection& c) { return describe_two_way_result(c, optional_text(), own("CommandFailure")); },
         two_way(nullable(kText))});
    cases.push_back(
        {"two-way result of text",
         [](TypeCollection& c) { return describe_two_way_result(c, describe_text, own("CommandFailure")); },
         two_way(kText)});
    for (std::string_view name : {"ServiceInstallOutcome", "ValidationOutcome"})
        cases.push_back({"two-way result of " + std::string(name),
                         [name](TypeCollection& c) {
                             return describe_two_way_result(c, own(name), own("CommandFailure"));
                         },
                         two_way(reference_to(id(name)))});
    cases.push_back(
        {"two-way result of nothing",
         [](TypeCollection& c) { return describe_two_way_result(c, nothing(), own("CommandFailure")); },
         two_way(unit())});
    // The sum: 16 lists of own types, 1 list of pairs, 3 text maps, 2 ordered maps, 2 pairs, 2
    // shared handles and 5 two-way results give 31. A row added or lost has to change this number
    // too.
    ASSERT_EQ(cases.size(), 31u);

    for (const auto& row : cases) {
        SCOPED_TRACE(row.description);
        // A collection per row, so that types registered by an earlier row cannot hide a missing
        // or repeated registration in this one.
        TypeCollection fresh;
        EXPECT_EQ(row.operation(fresh), row.expected);
        EXPECT_FALSE(fresh.in_place());
        // Built again: equal, and nothing is built twice.
        auto size = fresh.size();
        EXPECT_EQ(row.operation(fresh), row.expected);
        EXPECT_EQ(fresh.size(), size);
        for (const auto* record : fresh.records()) {
            EXPECT_EQ(fresh.describe_runs(record->identity), 1u) << record->identity;
            // Records with generic parameters, such as the list and map types, must have no stored
            // shape, because their forms are given in place where they are used. The two-way
            // result is the exception and is let through by its identity.
            EXPECT_FALSE(record->shape.has_value() && record->identity != std::string(kResultIdentity) &&
                         !record->generics.empty())
                << record->identity << ": a generic type stores no definition";
        }
        // Only the setting is checked here: the shape is discarded because it may differ from
        // row.expected when the setting is on, as CommandResults shows for the two-way result.
        TypeCollection on;
        on.set_in_place(true);
        (void)row.operation(on);
        EXPECT_TRUE(on.in_place());
    }
}

TEST(ContainerDescriptions, AFreshCollectionReceivesTheNamedTypesInTheStepsOrder) {
    TypeCollection lists;
    (void)describe_list(lists, own("WebDavFile"));
    // The element first (its texts on the way), the list type last.
    EXPECT_EQ(order(lists), (std::vector<std::string>{"WebDavFile", "String", "Vec"}));
    // The list type has a record but no definition of its own, so finding the record and finding a
    // shape in it are different things.
    EXPECT_FALSE(lists.find(identity_of(kListType))->shape);

    TypeCollection maps;
    (void)describe_text_map(maps, own("JsonValue"));
    // The key, the value (whose own list and map come with it), the map.
    EXPECT_EQ(order(maps), (std::vector<std::string>{"String", "JsonValue", "Vec", "HashMap"}));

    TypeCollection shared;
    EXPECT_EQ(describe_shared(shared, own("IProfiles")), reference_to(id("IProfiles")));
    auto names = order(shared);
    // Guards the begin() + 3 below. Just the first three names are compared, since IProfiles goes
    // on to register the types its own members refer to.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"Arc", "Box", "IProfiles"}));

    TypeCollection results;
    (void)describe_two_way_result(results, describe_text, own("CommandFailure"));
    // CommandFailure precedes FailedOperation because a type's record is entered before its
    // members are described. Its text members add nothing, as String came in with the success
    // side.
    EXPECT_EQ(order(results),
              (std::vector<std::string>{"String", "CommandFailure", "FailedOperation", "Result"}));
    // The generic two-way result stores {ok: T, err: E}.
    const auto* result = results.find(std::string(kResultIdentity));
    ASSERT_TRUE(result && result->shape);
    EXPECT_EQ(result->generics, (std::vector<std::string>{"T", "E"}));
    EXPECT_EQ(*result->shape,
              struct_of(named({field("ok", generic_parameter("T")), field("err", generic_parameter("E"))})));
}

// A two-way result made while the in-place setting is on is its concrete
// record; the success side's named types come before the failure side's.
TEST(CommandResults, TheConcreteDescriptionIsOkThenErr) {
    TypeCollection c;
    c.set_in_place(true);
    auto concrete = describe_two_way_result(
        c, [](TypeCollection& in) { return nullable(in.reference(entry("CommandFailure"))); },
        own("CommandFailure"));
    EXPECT_TRUE(c.in_place());
    ASSERT_EQ(concrete.kind, Kind::Inline);
    EXPECT_EQ(concrete.identity, std::string(kResultIdentity));
    EXPECT_EQ(concrete.elements[0],
              struct_of(named({field("ok", nullable(reference_to(id("CommandFailure")))),
                               field("err", reference_to(id("CommandFailure")))})));
    // Both sides refer to CommandFailure, once nullable and once plain, yet the collection has to
    // hold a single record for it.
    std::size_t failures = 0;
    for (const auto* r : c.records()) failures += r->name == "CommandFailure";
    EXPECT_EQ(failures, 1u);

    TypeCollection texts;
    texts.set_in_place(true);
    // The sides are swapped: an own type as success, plain text as failure. In fields[1] below,
    // index 1 is err, since the record lists ok first.
    auto text_failure = describe_two_way_result(texts, own("RunStateView"), describe_text);
    ASSERT_EQ(text_failure.kind, Kind::Inline);
    EXPECT_EQ(text_failure.elements[0].members.fields[1].field.shape, kText);
    EXPECT_TRUE(texts.in_place());
}

}  // namespace
}  // namespace norvane::bindings
