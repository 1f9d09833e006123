#pragma once
// Descriptions of the types that cross the command bridge: what the web
// view's typed bindings are generated from. A describer records each
// serialization rule as an attribute instead of applying it; the writers
// (typescript.hpp, catalogue_json.hpp) read the attributes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace norvane::bindings {

enum class PrimitiveKind : std::uint8_t {
    I8,
    I16,
    I32,
    I64,
    I128,
    Iptr,
    U8,
    U16,
    U32,
    U64,
    U128,
    Uptr,
    F16,
    F32,
    F64,
    F128,
    Bool,
    Char,
    String,
};

std::string_view primitive_name(PrimitiveKind kind);

// A flag (true) or a text.
using AttributeValue = std::variant<bool, std::string>;
// Keyed by the names below; nothing depends on the order.
using TypeAttributes = std::map<std::string, AttributeValue, std::less<>>;

namespace attr {
inline constexpr std::string_view kRenameAllSerialize = "container:rename_all_serialize";
inline constexpr std::string_view kRenameAllDeserialize = "container:rename_all_deserialize";
inline constexpr std::string_view kTag = "container:tag";
inline constexpr std::string_view kContent = "container:content";
inline constexpr std::string_view kUntagged = "container:untagged";
inline constexpr std::string_view kTransparent = "container:transparent";
inline constexpr std::string_view kContainerDefault = "container:default";
inline constexpr std::string_view kVariantRenameSerialize = "variant:rename_serialize";
inline constexpr std::string_view kVariantRenameDeserialize = "variant:rename_deserialize";
inline constexpr std::string_view kVariantRenameAllSerialize = "variant:rename_all_serialize";
inline constexpr std::string_view kVariantRenameAllDeserialize = "variant:rename_all_deserialize";
inline constexpr std::string_view kRenameSerialize = "field:rename_serialize";
inline constexpr std::string_view kRenameDeserialize = "field:rename_deserialize";
inline constexpr std::string_view kSkipSerializing = "field:skip_serializing";
inline constexpr std::string_view kSkipDeserializing = "field:skip_deserializing";
inline constexpr std::string_view kSkipSerializingIf = "field:skip_serializing_if";
inline constexpr std::string_view kFieldDefault = "field:default";
inline constexpr std::string_view kFlatten = "field:flatten";
inline constexpr std::string_view kHasSerializeWith = "field:has_serialize_with";
inline constexpr std::string_view kHasDeserializeWith = "field:has_deserialize_with";
inline constexpr std::string_view kTypeOverride = "field:type_override";
// The two tests a `kSkipSerializingIf` names.
inline constexpr std::string_view kIfNone = "Option::is_none";
inline constexpr std::string_view kIfEmptyMap = "map::is_empty";
}  // namespace attr

struct NamedField;
struct Variant;
struct GenericArgument;

enum class MemberForm : std::uint8_t { Unit, Unnamed, Named };

// The members of a struct or of one variant; names are empty when unnamed.
struct MemberList {
    MemberForm form = MemberForm::Unit;
    std::vector<NamedField> fields;
    bool operator==(const MemberList&) const;
};

struct TypeShape {
    // Reference: a named type by reference (identity and generic
    // arguments). Inline: a named type in place, with the definition built
    // for that use in `elements[0]` (its arguments put in, not kept).
    // Recursion: an in-place expansion met again while still under way.
    // Generic: a generic parameter, named by `identity` ("T", "E", "K", "V").
    enum class Kind : std::uint8_t {
        Primitive,
        List,
        Map,
        Struct,
        Enum,
        Tuple,
        Nullable,
        Reference,
        Inline,
        Recursion,
        Generic
    };
    Kind kind = Kind::Tuple;
    PrimitiveKind primitive = PrimitiveKind::String;
    // List: the element; map: key and value; tuple: the elements (none is
    // the unit value, null on the wire); nullable: the inner shape.
    std::vector<TypeShape> elements;
    // A map that keeps its keys in order.
    bool ordered = false;
    // Reference: the referred type's identity and its generic arguments.
    std::string identity;
    std::vector<GenericArgument> generics;
    // Struct and enum.
    MemberList members;
    std::vector<Variant> variants;
    TypeAttributes attributes;

    bool operator==(const TypeShape&) const;
};

// A generic parameter's name and the shape bound to it.
struct GenericArgument {
    std::string name;
    TypeShape shape;
    bool operator==(const GenericArgument&) const = default;
};

struct FieldDescription {
    // None when the member is skipped in both directions.
    std::optional<TypeShape> shape;
    std::string doc;
    TypeAttributes attributes;
    // May be missing from the object altogether (not merely null).
    bool optional = false;
    bool operator==(const FieldDescription&) const = default;
};

struct NamedField {
    std::string name;
    FieldDescription field;
    bool operator==(const NamedField&) const = default;
};

struct VariantDescription {
    MemberList fields;
    std::string doc;
    TypeAttributes attributes;
    bool skip = false;
    bool operator==(const VariantDescription&) const = default;
};

struct Variant {
    std::string name;
    VariantDescription description;
    bool operator==(const Variant&) const = default;
};

// Shape constructors.
TypeShape primitive(PrimitiveKind kind);
TypeShape text();
TypeShape list_of(TypeShape element);
TypeShape map_of(TypeShape key, TypeShape value, bool ordered = false);
TypeShape tuple_of(std::vector<TypeShape> elements);
TypeShape unit();
TypeShape nullable(TypeShape inner);
TypeShape reference_to(std::string identity, std::vector<GenericArgument> generics = {});
TypeShape inline_of(std::string identity, TypeShape definition);
TypeShape recursion_mark(std::string identity, std::vector<GenericArgument> generics);
TypeShape generic_parameter(std::string name);
TypeShape struct_of(MemberList members, TypeAttributes attributes = {});
TypeShape enum_of(std::vector<Variant> variants, TypeAttributes attributes = {});

// Member list builders.
NamedField field(std::string name, std::optional<TypeShape> shape, TypeAttributes attributes = {},
                 std::string doc = {}, bool optional = false);
MemberList named(std::vector<NamedField> fields);
MemberList unnamed(std::vector<TypeShape> shapes);
Variant unit_variant(std::string name, TypeAttributes attributes = {}, std::string doc = {});
Variant named_variant(std::string name, std::vector<NamedField> fields, TypeAttributes attributes = {},
                      std::string doc = {});
Variant unnamed_variant(std::string name, std::vector<TypeShape> shapes, TypeAttributes attributes = {});

// Wire names. `rule` is "camelCase", "snake_case", "lowercase" or empty.
std::string apply_rename_rule(std::string_view name, std::string_view rule);
// "on_event" -> "onEvent".
std::string snake_to_camel(std::string_view name);
// "onEvent" -> "on_event".
std::string camel_to_snake(std::string_view name);

const std::string* text_attribute(const TypeAttributes& attributes, std::string_view key);
bool flag_attribute(const TypeAttributes& attributes, std::string_view key);

}  // namespace norvane::bindings
