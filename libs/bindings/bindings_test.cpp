#include <gtest/gtest.h>

#include "libs/bindings/catalogue.hpp"
#include "libs/bindings/collection.hpp"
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
    for (const auto& c : cases)
        EXPECT_EQ(apply_rename_rule(c.name, c.rule), c.wire) << c.name << " " << c.rule;
    EXPECT_EQ(snake_to_camel("timeout_secs"), "timeoutSecs");
    EXPECT_EQ(snake_to_camel("request"), "request");
    EXPECT_EQ(camel_to_snake("proxyChainExitNode"), "proxy_chain_exit_node");
    EXPECT_EQ(camel_to_snake("onEvent"), "on_event");
}

// A type that contains itself.
TypeShape describe_tree(TypeCollection& c);
const NamedTypeEntry kTree{"Tree", "test", " A tree.", describe_tree};
TypeShape describe_tree(TypeCollection& c) {
    return struct_of(named({field("children", list_of(c.reference(kTree)))}));
}

TEST(TypeCollection, RegistersOnFirstReferenceAndGuardsRecursion) {
    TypeCollection c;
    TypeShape first = c.reference(kTree);
    TypeShape second = c.reference(kTree);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.identity, "test::Tree");
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c.describe_runs("test::Tree"), 1u);
    const auto* record = c.find("test::Tree");
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(record->shape);
    EXPECT_EQ(record->doc, " A tree.");
    EXPECT_EQ(record->shape->members.fields[0].field.shape->elements[0], reference_to("test::Tree"));
}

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
    const Case cases[] = {
        {"external enum", enum_of({unit_variant("Tcp"), unnamed_variant("V4", {reference_to("m::Ref")})}),
         R"("Tcp" | { V4: Ref })"},
        {"internal enum",
         enum_of({unit_variant("Saved"),
                  named_variant("Conflict", {field("port", primitive(PrimitiveKind::U16))})},
                 [&] {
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

}  // namespace
}  // namespace norvane::bindings
