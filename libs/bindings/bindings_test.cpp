/*
 * Tests how types are described, collected and shown as TypeScript. Describer functions build
 * shapes, a TypeCollection keeps one record for each named type and hands out references or
 * in-place shapes, and typescript_type turns a shape into text with the collection at hand. The
 * small types declared between the tests are made to recurse or to throw, so that the collection's
 * guards and the restoring of its in-place setting can be seen.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "libs/bindings/catalogue.hpp"
#include "libs/bindings/collection.hpp"
#include "libs/bindings/generic_types.hpp"
#include "libs/bindings/writers.hpp"

namespace norvane::bindings {
namespace {

TEST(WireNames, RenameRulesAndArgumentKeys) {
    struct Case {
        std::string_view name;
        std::string_view rule;
        std::string_view wire;
    };
    const Case cases[] = {
        {"chunk_length", "camelCase", "chunkLength"},
        {"Started", "camelCase", "started"},
        {"ScriptMissingMain", "camelCase", "scriptMissingMain"},
        {"ConfirmationRequired", "snake_case", "confirmation_required"},
        {"Tcp", "lowercase", "tcp"},
        {"mixed_port", "", "mixed_port"},
    };
    // An empty rule leaves the name alone, while camelCase lowers only the first letter of a name
    // that is already in capitals and small letters: ScriptMissingMain becomes scriptMissingMain.
    for (const auto& c : cases)
        EXPECT_EQ(apply_rename_rule(c.name, c.rule), c.wire) << c.name << " " << c.rule;
    EXPECT_EQ(snake_to_camel("timeout_secs"), "timeoutSecs");
    EXPECT_EQ(snake_to_camel("request"), "request");
    EXPECT_EQ(camel_to_snake("proxyChainExitNode"), "proxy_chain_exit_node");
    EXPECT_EQ(camel_to_snake("onEvent"), "on_event");
}

// A type that contains itself.
TypeShape describe_tree(TypeCollection& c);
// The entry points to its describer and the describer refers to the entry, so the function is
// declared ahead of both.
const NamedTypeEntry kTree{"Tree", "test", " A tree.", describe_tree};
TypeShape describe_tree(TypeCollection& c) {
    return struct_of(named({field("children", list_of(c.reference(kTree)))}));
}

// The first reference runs the describer, which asks for the same type again while its record is
// still being made. That inner request must be answered with a plain reference, or the description
// would never end.
TEST(TypeCollection, RegistersOnFirstReferenceAndGuardsRecursion) {
    TypeCollection c;
    TypeShape first = c.reference(kTree);
    TypeShape second = c.reference(kTree);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.identity, "test::Tree");
    EXPECT_EQ(c.size(), 1u);
    // Three references were made, two here and one inside the describer, yet the describer ran
    // once.
    EXPECT_EQ(c.describe_runs("test::Tree"), 1u);
    const auto* record = c.find("test::Tree");
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(record->shape);
    EXPECT_EQ(record->doc, " A tree.");
    // The element of the children list is a reference back to Tree and not a second copy of its
    // fields.
    EXPECT_EQ(record->shape->members.fields[0].field.shape->elements[0], reference_to("test::Tree"));
}

// A record without a shape is a placeholder. The second add brings a shape and replaces it; the
// third finds a complete record and changes nothing, so the doc text left behind is that of the
// second.
TEST(TypeCollection, AddKeepsCompleteRecordsAndReplacesPlaceholders) {
    TypeCollection c;
    c.add(NamedTypeDescription{"m::A", "A", "m", "", {}, std::nullopt});
    c.add(NamedTypeDescription{"m::A", "A", "m", " full", {}, text()});
    c.add(NamedTypeDescription{"m::A", "A", "m", " later", {}, unit()});
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c.find("m::A")->doc, " full");
}

// Each serialization rule as the TypeScript type shows it.
TEST(TypeScriptTypes, FollowTheRecordedRules) {
    TypeCollection c;
    // Registered under its id so that the cases below can refer to m::Ref and see it shown by its
    // plain name, Ref.
    c.add(NamedTypeDescription{"m::Ref", "Ref", "m", "", {}, struct_of(named({field("a", text())}))});
    TypeAttributes tag_only{{"container:tag", std::string("status")}};
    TypeAttributes adjacent{{"container:tag", std::string("kind")},
                            {"container:content", std::string("detail")}};
    TypeAttributes camel{{"container:rename_all_serialize", std::string("camelCase")}};
    struct Case {
        std::string_view label;
        TypeShape shape;
        std::string_view ts;
    };
    // The texts are compared whole, spaces and semicolons included. Of the nullable members, `a`
    // must be present but may be null, `b` and `c` may also be left out, and `d` is skipped and
    // does not appear. In the pair, the parentheses in (number | null)[] matter: without them the
    // brackets would apply to null alone.
    const Case cases[] = {
        {"external enum", enum_of({unit_variant("Tcp"), unnamed_variant("V4", {reference_to("m::Ref")})}),
         R"("Tcp" | { V4: Ref })"},
        {"internal enum",
         enum_of({unit_variant("Saved"),
                  named_variant("Conflict", {field("port", primitive(PrimitiveKind::U16))})},
                 [&] {
                     // Merges the two attribute sets. They share no key, so nothing is lost to
                     // insert, which keeps an existing entry. The tag gives the status member and
                     // the rename rule turns Saved into saved.
                     auto a = tag_only;
                     a.insert(camel.begin(), camel.end());
                     return a;
                 }()),
         R"({ status: "saved"; } | { status: "conflict"; port: number; })"},
        {"adjacent enum, unit variant without content",
         enum_of({unnamed_variant("StartFailed", {text()}), unit_variant("Idle")}, adjacent),
         R"({ kind: "StartFailed"; detail: string } | { kind: "Idle" })"},
        {"untagged enum",
         enum_of(
             {unnamed_variant("Null", {unit()}), unnamed_variant("Number", {primitive(PrimitiveKind::F64)})},
             {{"container:untagged", true}}),
         "null | number"},
        {"nullable, optional, omitted-if-none and skipped members",
         struct_of(named(
             {field("a", nullable(text())), field("b", nullable(text()), {}, {}, true),
              field("c", nullable(text()), {{"field:skip_serializing_if", std::string("Option::is_none")}}),
              field("d", std::nullopt, {{"field:skip_serializing", true}})})),
         "{ a: string | null; b?: string | null; c?: string | null; }"},
        {"flattened member and explicit rename over the container rule",
         struct_of(named({field("line", reference_to("m::Ref"), {{"field:flatten", true}}),
                          field("record_id", text(), {{"field:rename_serialize", std::string("rid")}}),
                          field("test_url", text())}),
                   camel),
         "{ rid: string; testUrl: string; } & Ref"},
        {"transparent newtype",
         struct_of(unnamed({map_of(text(), text())}), {{"container:transparent", true}}),
         "{ [key in string]?: string }"},
        {"pair and nothing", tuple_of({text(), list_of(nullable(primitive(PrimitiveKind::U32)))}),
         "[string, (number | null)[]]"},
        {"two-way result and channel", two_way_result(unit(), channel_of(reference_to("m::Ref"))),
         "Result<null, Channel<Ref>>"},
    };
    for (const auto& c2 : cases) EXPECT_EQ(typescript_type(c2.shape, c), c2.ts) << c2.label;
}

// A describer that fails leaves no record behind and the setting as it was.
TypeShape describe_broken(TypeCollection&) {
    throw std::runtime_error("broken describer");
}
const NamedTypeEntry kBroken{"Broken", "test", "", describe_broken};

// A generic type whose expansion meets itself with the same arguments.
constexpr std::string_view kOneParameter[] = {"T"};
// Has no describer of its own: its shape comes from the builder that is handed to register_type.
const NamedTypeEntry kLoop{"Loop", "test", "", nullptr, kOneParameter};
TypeShape expand_loop(TypeCollection& c) {
    // Passes itself as the builder, so building Loop with T = U8 asks for Loop with T = U8 again.
    // Only the collection's recursion guard ends this.
    return c.register_type(kLoop, {{"T", primitive(PrimitiveKind::U8)}}, true, expand_loop);
}

TEST(TypeCollection, InPlaceSettingRecursionMarkAndFailures) {
    // Run with the setting off and on, since a failure must bring back the earlier value and not
    // simply reset it to off.
    for (bool setting : {false, true}) {
        TypeCollection c;
        c.set_in_place(setting);
        // The describer's exception reaches the caller, and the record begun for the type must be
        // gone afterwards: it is not found and the size is back to 0.
        EXPECT_THROW(c.reference(kBroken), std::runtime_error);
        EXPECT_EQ(c.find("test::Broken"), nullptr);
        EXPECT_EQ(c.size(), 0u);
        EXPECT_EQ(c.in_place(), setting);
        // The same promise for a list whose element describer throws, and below for a builder that
        // throws inside register_type.
        EXPECT_THROW(describe_list(c, [](TypeCollection&) -> TypeShape { throw std::runtime_error("x"); }),
                     std::runtime_error);
        EXPECT_EQ(c.in_place(), setting);
        EXPECT_THROW(c.register_type(kListType, {}, true,
                                     [](TypeCollection&) -> TypeShape { throw std::runtime_error("builder"); }),
                     std::runtime_error);
        EXPECT_EQ(c.in_place(), setting);
    }

    TypeCollection c;
    auto looped = expand_loop(c);
    ASSERT_EQ(looped.kind, TypeShape::Kind::Inline);
    // The outer call gives the shape in place; where the type meets itself stands a mark with its
    // id and arguments instead of another expansion.
    EXPECT_EQ(looped.elements[0], recursion_mark("test::Loop", {{"T", primitive(PrimitiveKind::U8)}}));

    // An own type registered while the setting is on is in place; its
    // describer runs once, with the setting off.
    TypeCollection on;
    on.set_in_place(true);
    auto tree = on.reference(kTree);
    ASSERT_EQ(tree.kind, TypeShape::Kind::Inline);
    EXPECT_EQ(tree.identity, "test::Tree");
    // Asking for the shape in place does not run the describer a second time.
    EXPECT_EQ(on.describe_runs("test::Tree"), 1u);
    EXPECT_TRUE(on.in_place());
    // A builder's by-reference answer stands unchanged only for a
    // registration that asked for in place while the setting was off.
    auto plain = [](TypeCollection& in) { return in.reference(kTree); };
    TypeCollection off;
    // The builder answers with a reference and the setting is off, so that reference comes back as
    // it is, even though in place was asked for.
    EXPECT_EQ(off.register_type(kBoxType, {{"T", generic_parameter("T")}}, true, plain), reference_to("test::Tree"));
    // The same call on the collection whose setting is on gives the shape in place instead.
    EXPECT_EQ(on.register_type(kBoxType, {{"T", generic_parameter("T")}}, true, plain).kind,
              TypeShape::Kind::Inline);
}

}  // namespace
}  // namespace norvane::bindings
