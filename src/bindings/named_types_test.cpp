/*
 * Registers the own named types in fresh TypeCollection objects and inspects the records that
 * result. Referencing an entry runs its describer and brings in the types its shape names, so the
 * tests look at names, identities, field lists and how often a describer ran. Other tests cover
 * the merge of the platform fields into the settings type and the exact TypeScript text written
 * for shapes that are easy to get wrong. Two helpers serve the whole-list checks: one filters out
 * the exporter's generic records, the other walks a shape looking for references without a record.
 */
#include <gtest/gtest.h>

#include "libs/bindings/generic_types.hpp"

#include <set>

#include "libs/bindings/writers.hpp"
#include "libs/media-unlock/description.hpp"
#include "src/bindings/frontend_bindings.hpp"
#include "src/bindings/named_types.hpp"
#include "src/ipc/dispatcher.hpp"

namespace norvane::bindings {
namespace {

using Kind = TypeShape::Kind;

// The exporter's own generic types and text, registered on first use.
bool exporter_type(const NamedTypeDescription& record) {
    // Matching goes by identity, so an own type that shared a name with a generic would still
    // count as own.
    for (const auto* e : {&kTextType, &kListType, &kMapType, &kOrderedMapType, &kBoxType, &kSharedType,
                          &kTwoWayResultType})
        if (record.identity == identity_of(*e)) return true;
    return false;
}

// Every reference in a shape names a record of the collection (or a
// built-in generic).
void expect_resolved(const TypeShape& shape, const TypeCollection& c, std::string_view where) {
    // An EXPECT, not an ASSERT, lets the walk go on, so one run reports every dangling reference
    // together with the record it sits in.
    if (shape.kind == Kind::Reference && shape.identity != kResultIdentity &&
        shape.identity != kChannelIdentity)
        EXPECT_NE(c.find(shape.identity), nullptr) << where << " refers to unknown " << shape.identity;
    // The walk descends into nested shapes but does not follow a reference into the record it
    // names. That is what makes it end for a type such as JsonValue, which refers to itself.
    for (const auto& e : shape.elements) expect_resolved(e, c, where);
    for (const auto& g : shape.generics) expect_resolved(g.shape, c, where);
    for (const auto& f : shape.members.fields)
        if (f.field.shape) expect_resolved(*f.field.shape, c, where);
    // Variants hold their content in fields of their own, and there too a field without a shape is
    // passed over before the dereference.
    for (const auto& v : shape.variants)
        for (const auto& f : v.description.fields.fields)
            if (f.field.shape) expect_resolved(*f.field.shape, c, where);
}

TEST(NamedTypes, EveryEntryHasAUniqueNameItsIdentityAndAResolvedShape) {
    auto entries = own_named_types();
    // Adding or removing an entry means changing this number: 69 + 2 = 71.
    EXPECT_EQ(entries.size(), 71u);  // the 69 own types, SystemInfo and UnlockItem
    std::set<std::string_view> names;
    std::size_t documented = 0;
    TypeCollection c;
    for (const auto* entry : entries) {
        // insert reports false in second when the name is already in the set, which is how a
        // duplicate shows up.
        EXPECT_TRUE(names.insert(entry->name).second) << entry->name;
        if (!entry->doc.empty()) {
            ++documented;
            // A doc keeps exactly one leading space: " text" passes, while "text" and "  text"
            // both fail.
            EXPECT_TRUE(entry->doc.starts_with(" ") && !entry->doc.starts_with("  ")) << entry->name;
        }
        // An entry may already have been registered here, because an earlier one named it. The
        // describe_runs check below depends on such repeats not running the describer again.
        c.reference(*entry);
    }
    EXPECT_EQ(documented, 9u);
    std::size_t own = 0;
    for (const auto* record : c.records()) {
        if (exporter_type(*record)) continue;
        ++own;
        // For example, module path app_lib::config::pallow and name IPallow give
        // app_lib::config::pallow::IPallow.
        EXPECT_EQ(record->identity, record->module_path + "::" + record->name);
        EXPECT_TRUE(record->generics.empty());
        // This must be an ASSERT, since the shape is dereferenced two lines further on.
        ASSERT_TRUE(record->shape) << record->identity;
        EXPECT_EQ(c.describe_runs(record->identity), 1u) << record->identity;
        expect_resolved(*record->shape, c, record->identity);
    }
    // Equal counts mean that no shape pulled in an own type that is absent from the list of
    // entries.
    EXPECT_EQ(own, entries.size());
}

TEST(NamedTypes, SettingsDescription) {
    TypeCollection c;
    c.reference(kIPallowEntry);
    const TypeShape& shape = *c.find("app_lib::config::pallow::IPallow")->shape;
    const auto& fields = shape.members.fields;
    // Holds before any merge of platform fields. It also guards front() and back(), which need a
    // non-empty list.
    ASSERT_EQ(fields.size(), 69u);
    EXPECT_EQ(fields.front().name, "app_log_level");
    EXPECT_EQ(fields.back().name, "enable_external_controller");
    std::size_t documented = 0;
    for (const auto& f : fields) {
        EXPECT_FALSE(f.field.optional) << f.name;
        // Compares two booleans, so it checks both directions: every field but
        // profile_dns_settings is nullable, and profile_dns_settings is not.
        EXPECT_EQ(f.field.shape->kind == Kind::Nullable, f.name != "profile_dns_settings") << f.name;
        if (!f.field.doc.empty()) ++documented;
    }
    EXPECT_EQ(documented, 11u);
    EXPECT_TRUE(flag_attribute(shape.attributes, attr::kContainerDefault));
    // Only the four types it names, and what those name in turn.
    std::set<std::string> registered;
    for (const auto* r : c.records())
        if (!exporter_type(*r)) registered.insert(r->name);
    EXPECT_EQ(registered, (std::set<std::string>{"IPallow", "ProfileDnsSettings", "IPallowTheme", "JsonValue",
                                                 "IPallowTestItem"}));
    // A second collection holds the same description.
    TypeCollection again;
    // The whole record is compared, so a describer that kept state between collections would be
    // noticed.
    again.reference(kIPallowEntry);
    EXPECT_EQ(*again.find("app_lib::config::pallow::IPallow"), *c.find("app_lib::config::pallow::IPallow"));
}

TEST(NamedTypes, PlatformFieldsAreMergedIntoTheSettingsType) {
    // With an empty command table no command can bring these types in; they have to be there
    // regardless.
    auto built = build_frontend_bindings({});
    const auto& types = built.bindings.types;
    const auto& fields = types.find("app_lib::config::pallow::IPallow")->shape->members.fields;
    // 69 settings fields plus the 6 platform fields.
    ASSERT_EQ(fields.size(), 75u);
    std::vector<std::string> tail;
    // Merged fields are appended, so they occupy indexes 69 to 74 and the settings' own fields
    // keep their places.
    for (std::size_t i = 69; i < 75; ++i) tail.push_back(fields[i].name);
    EXPECT_EQ(tail,
              (std::vector<std::string>{"tray_icon", "pallow_redir_port", "pallow_redir_enabled",
                                        "pallow_tproxy_port", "pallow_tproxy_enabled", "enable_tray_speed"}));
    EXPECT_TRUE(fields[69].field.optional);
    // The merge copies from the platform record and leaves it registered.
    EXPECT_NE(types.find("app_lib::ipc::PlatformPallowFields"), nullptr);
    // Named only by the event payloads.
    EXPECT_NE(types.find("app_lib::core::notify::NoticeStatus"), nullptr);
    EXPECT_NE(types.find("app_lib::core::notify::notification::ProfileUpdatePayload"), nullptr);
}

TEST(NamedTypes, MergeReplacesAFieldOfTheSameNameAndToleratesMissingRecords) {
    // These two lambdas build records by hand under the identities of the real types, so the merge
    // can be tried with a few fields and without running a describer.
    auto settings = [](std::vector<NamedField> fields) {
        return NamedTypeDescription{std::string("app_lib::config::pallow::IPallow"),
                                    "IPallow",
                                    "app_lib::config::pallow",
                                    "",
                                    {},
                                    struct_of(named(std::move(fields)))};
    };
    auto platform = [](std::vector<NamedField> fields) {
        return NamedTypeDescription{
            "app_lib::ipc::PlatformPallowFields", "PlatformPallowFields", "app_lib::ipc", "", {},
            struct_of(named(std::move(fields)))};
    };
    {
        TypeCollection c;
        c.add(settings({field("a", text()), field("tray_icon", text()), field("b", text())}));
        c.add(platform({field("tray_icon", nullable(text()), {}, {}, true), field("c", text())}));
        // The platform's tray_icon wins: the settings' one is dropped and the new one goes to the
        // end. So a, tray_icon, b merged with tray_icon, c gives a, b, tray_icon, c.
        merge_platform_fields(c);
        std::vector<std::string> names;
        for (const auto& f : c.find_by_name("IPallow")->shape->members.fields) names.push_back(f.name);
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "tray_icon", "c"}));
        // The optional flag exists only on the platform's field, which proves that index 2 is the
        // replacement and not the old field moved.
        EXPECT_TRUE(c.find_by_name("IPallow")->shape->members.fields[2].field.optional);
    }
    {
        TypeCollection c;
        c.add(settings({field("a", text())}));
        // A platform record with no fields adds nothing, so the one settings field remains.
        c.add(platform({}));
        merge_platform_fields(c);
        EXPECT_EQ(c.find_by_name("IPallow")->shape->members.fields.size(), 1u);
    }
    {
        TypeCollection c;
        c.add(platform({field("c", text())}));
        // Without a settings record there is nothing to merge into, and none is created: the
        // collection still holds just the platform record.
        merge_platform_fields(c);
        EXPECT_EQ(c.size(), 1u);
    }
}

TEST(NamedTypes, UnlockItemIsRegisteredOnceWhicheverRefersFirst) {
    TypeCollection c;
    // The channel is described first, so UnlockItem gets registered as its message type before
    // anyone refers to the entry directly.
    TypeShape channel = media_unlock::describe_unlock_channel(c);
    TypeShape again = c.reference(media_unlock::kUnlockItemEntry);
    EXPECT_EQ(c.describe_runs("quorvel_media_unlock::types::UnlockItem"), 1u);
    // Both routes have to yield the same shape, or the two uses would be written differently.
    EXPECT_EQ(channel.generics.at(0).shape, again);
    const auto& fields = c.find("quorvel_media_unlock::types::UnlockItem")->shape->members.fields;
    ASSERT_EQ(fields.size(), 4u);
    std::size_t nullables = 0;
    for (const auto& f : fields) {
        EXPECT_FALSE(f.field.optional);
        // The comparison adds 1 for a nullable field and 0 otherwise. Nullable without optional
        // means the key must be present even when its value is null.
        nullables += f.field.shape->kind == Kind::Nullable;
    }
    EXPECT_EQ(nullables, 2u);
}

// The wire forms the front-end sees for the types whose rules are easy to
// get wrong.
TEST(NamedTypes, TypeScriptFormsOfTaggedAndRenamedTypes) {
    TypeCollection c;
    // All types are registered first, since the writer is given the collection along with the
    // shape.
    for (const auto* entry : own_named_types()) c.reference(*entry);
    auto ts = [&](std::string_view name) {
        const auto* r = c.find_by_name(name);
        // A misspelt name gives "missing" and fails its own comparison, and the remaining cases
        // still run.
        return r ? typescript_type(*r->shape, c) : std::string("missing");
    };
    struct Case {
        std::string_view type;
        std::string_view ts;
    };
    // The text is compared exactly, separators included. The forms covered include a tag beside
    // its content (ValidationOutcome), content under a data key (DownloadEvent) and the variant
    // name as the key (InterfaceAddress).
    const Case cases[] = {
        {"ValidationOutcome",
         R"({ status: "valid"; } | { status: "invalid"; kind: ValidationErrorKind; message: string; } | )"
         R"({ status: "skipped"; reason: ValidationSkipReason; } | { status: "busy"; })"},
        {"DnsOverrideOutcome",
         R"({ status: "applied"; } | { status: "confirmation_required"; source: string; })"},
        {"ServiceFallbackNotice",
         R"({ kind: "unavailable" } | { kind: "coreRejected"; reason: string } | { kind: "notAutoStarted" })"},
        {"DownloadEvent", R"({ event: "Started"; data: { contentLength: number | null; } } | )"
                          R"({ event: "Progress"; data: { chunkLength: number; } } | { event: "Finished" })"},
        {"ProxyProviderVehicleType", R"("HTTP" | "File" | "Inline")"},
        {"ProxyMemberUnresolvedReason", R"("missing" | "ambiguous" | "provider-unavailable")"},
        {"ProxyMemberRef",
         R"({ kind: "group"; name: string; } | { kind: "node"; name: string; recordId: string; } | )"
         R"({ kind: "unresolved"; name: string; reason: ProxyMemberUnresolvedReason; })"},
        {"ProxyNodeView",
         "{ recordId: string; name: string; type: string; history: DelayHistory[]; id?: string | null; "
         "hidden?: boolean | null; icon?: string | null; testUrl?: string | null; source: ProxyNodeSource; } "
         "& ProxyCapabilities"},
        {"SidecarFailureSnapshot", "{ revision: number; detail: string | null; }"},
        {"YamlValue", "JsonValue"},
        {"RuntimeLogs", "{ [key in string]?: [string, string][] }"},
        {"InterfaceAddress", "{ V4: IpAddress } | { V6: IpAddress }"},
        {"PrfExtra", "{ upload: number; download: number; total: number; expire: number; }"},
        {"ProfileDnsSettings", "{ enabled: boolean; confirmation?: string | null; }"},
    };
    for (const auto& c2 : cases) EXPECT_EQ(ts(c2.type), c2.ts) << c2.type;
    // PrfItem: 13 recorded members, 12 on the wire, "type" for itype.
    const auto& item = *c.find_by_name("PrfItem")->shape;
    EXPECT_EQ(item.members.fields.size(), 13u);
    // A member without a shape stays in the record but is not written, which accounts for the
    // difference between 13 and 12.
    EXPECT_FALSE(item.members.fields.back().field.shape);
    std::string prf = ts("PrfItem");
    EXPECT_NE(prf.find("type?: string | null"), std::string::npos) << prf;
    EXPECT_EQ(prf.find("file_data"), std::string::npos) << prf;
    EXPECT_EQ(prf.find("itype"), std::string::npos) << prf;
}

TEST(NamedTypes, JsonValueRefersToItselfAndIsDescribedOnce) {
    TypeCollection c;
    // The lookup result is dereferenced at once, so both names must exist among the own entries.
    c.reference(*find_named_type("YamlMapping"));
    c.reference(*find_named_type("JsonValue"));
    EXPECT_EQ(c.describe_runs("app_lib::ipc::JsonValue"), 1u);
    const auto& variants = c.find("app_lib::ipc::JsonValue")->shape->variants;
    // Guards the fixed indexes 4 and 5 used below.
    ASSERT_EQ(variants.size(), 6u);
    // Both hold the plain reference inside their in-place list and map.
    const TypeShape& array = *variants[4].description.fields.fields[0].field.shape;
    ASSERT_EQ(array.kind, Kind::Inline);
    EXPECT_EQ(array.identity, identity_of(kListType));
    // The only element of the in-place shape is the list itself. Its item is a plain reference;
    // expanding JsonValue here instead would never end.
    EXPECT_EQ(array.elements[0], list_of(reference_to("app_lib::ipc::JsonValue")));
    const TypeShape& object = *variants[5].description.fields.fields[0].field.shape;
    ASSERT_EQ(object.kind, Kind::Inline);
    EXPECT_EQ(object.identity, identity_of(kMapType));
    // elements[0] is the map, and its elements[1] is the value type, after the key.
    EXPECT_EQ(object.elements[0].elements[1], reference_to("app_lib::ipc::JsonValue"));
}

}  // namespace
}  // namespace norvane::bindings
