/*
 * Builds the shapes, fields and variants that describers return, and holds the helpers for
 * primitive names, name conversion and attribute lookup. A shape constructor starts from a default
 * shape and fills only the parts its kind uses, so two shapes built the same way compare equal.
 * Arguments are taken by value and moved in, which makes a shape the owner of its whole tree.
 */
#include "libs/bindings/model.hpp"

#include <array>

#include "libs/codec/ascii.hpp"

namespace norvane::bindings {

// Defaulted here and not in the header, because the element types of the vectors are still
// incomplete where these two structs are defined.
bool MemberList::operator==(const MemberList&) const = default;
bool TypeShape::operator==(const TypeShape&) const = default;

std::string_view primitive_name(PrimitiveKind kind) {
    // Indexed by the enumerator's value, so the order must match PrimitiveKind exactly: Iptr is 5
    // and gives isize, String is 18 and gives the last entry. A new kind needs its name at the
    // same position.
    static constexpr std::array<std::string_view, 19> kNames = {
        "i8",   "i16",   "i32", "i64", "i128", "isize", "u8",   "u16",  "u32",   "u64",
        "u128", "usize", "f16", "f32", "f64",  "f128",  "bool", "char", "String"};
    return kNames[static_cast<std::size_t>(kind)];
}

TypeShape primitive(PrimitiveKind kind) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::Primitive;
    shape.primitive = kind;
    return shape;
}

TypeShape text() {
    return primitive(PrimitiveKind::String);
}

TypeShape list_of(TypeShape element) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::List;
    shape.elements.push_back(std::move(element));
    return shape;
}

TypeShape map_of(TypeShape key, TypeShape value, bool ordered) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::Map;
    // Key first, then value: readers tell the two apart by position alone.
    shape.elements.push_back(std::move(key));
    shape.elements.push_back(std::move(value));
    shape.ordered = ordered;
    return shape;
}

TypeShape tuple_of(std::vector<TypeShape> elements) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::Tuple;
    shape.elements = std::move(elements);
    return shape;
}

TypeShape unit() {
    // The unit value has no kind of its own; a tuple without elements stands for it.
    return tuple_of({});
}

TypeShape nullable(TypeShape inner) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::Nullable;
    shape.elements.push_back(std::move(inner));
    return shape;
}

TypeShape reference_to(std::string identity, std::vector<GenericArgument> generics) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::Reference;
    shape.identity = std::move(identity);
    shape.generics = std::move(generics);
    return shape;
}

TypeShape inline_of(std::string identity, TypeShape definition) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::Inline;
    shape.identity = std::move(identity);
    // The definition goes into the first element, where the JSON writer looks for it.
    shape.elements.push_back(std::move(definition));
    return shape;
}

TypeShape recursion_mark(std::string identity, std::vector<GenericArgument> generics) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::Recursion;
    shape.identity = std::move(identity);
    // The arguments are kept so that marks for different uses of one generic type do not compare
    // equal.
    shape.generics = std::move(generics);
    return shape;
}

TypeShape generic_parameter(std::string name) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::Generic;
    // A parameter has no field of its own for its name and borrows the identity.
    shape.identity = std::move(name);
    return shape;
}

TypeShape struct_of(MemberList members, TypeAttributes attributes) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::Struct;
    shape.members = std::move(members);
    shape.attributes = std::move(attributes);
    return shape;
}

TypeShape enum_of(std::vector<Variant> variants, TypeAttributes attributes) {
    TypeShape shape;
    shape.kind = TypeShape::Kind::Enum;
    shape.variants = std::move(variants);
    shape.attributes = std::move(attributes);
    return shape;
}

NamedField field(std::string name, std::optional<TypeShape> shape, TypeAttributes attributes, std::string doc,
                 bool optional) {
    // The parameters put attributes before the doc text, but the struct holds the doc text first,
    // so the order changes here.
    return NamedField{std::move(name),
                      FieldDescription{std::move(shape), std::move(doc), std::move(attributes), optional}};
}

MemberList named(std::vector<NamedField> fields) {
    return MemberList{MemberForm::Named, std::move(fields)};
}

MemberList unnamed(std::vector<TypeShape> shapes) {
    MemberList list{MemberForm::Unnamed, {}};
    // Goes through field with an empty name. The list was passed by value, so its shapes can be
    // moved out.
    for (auto& shape : shapes) list.fields.push_back(field({}, std::move(shape)));
    return list;
}

Variant unit_variant(std::string name, TypeAttributes attributes, std::string doc) {
    // The empty braces give a default member list, whose form is Unit; the final false leaves the
    // skip flag off.
    return Variant{std::move(name), VariantDescription{{}, std::move(doc), std::move(attributes), false}};
}

Variant named_variant(std::string name, std::vector<NamedField> fields, TypeAttributes attributes,
                      std::string doc) {
    return Variant{std::move(name), VariantDescription{named(std::move(fields)), std::move(doc),
                                                       std::move(attributes), false}};
}

Variant unnamed_variant(std::string name, std::vector<TypeShape> shapes, TypeAttributes attributes) {
    return Variant{std::move(name),
                   VariantDescription{unnamed(std::move(shapes)), {}, std::move(attributes), false}};
}

namespace {

using codec::ascii_lower;
char upper(char c) {
    // The conversion takes a text, so the character is passed as a view of length one.
    return codec::ascii_upper(std::string_view(&c, 1)).front();
}
bool is_upper(char c) {
    // A character is a capital exactly when lowering it changes it.
    return ascii_lower(c) != c;
}

}  // namespace

std::string snake_to_camel(std::string_view name) {
    std::string out;
    bool raise = false;
    for (char c : name) {
        if (c == '_') {
            // Underscores at the front are dropped without raising what follows, and repeated or
            // trailing ones vanish: _on_event gives onEvent, and a__b_ gives aB.
            raise = !out.empty();
            continue;
        }
        out.push_back(raise ? upper(c) : c);
        raise = false;
    }
    return out;
}

std::string camel_to_snake(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (is_upper(c)) {
            // Each capital gets an underscore of its own except at the very start: OnEvent gives
            // on_event, but parseURL gives parse_u_r_l.
            if (i > 0) out.push_back('_');
            out.push_back(ascii_lower(c));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string apply_rename_rule(std::string_view name, std::string_view rule) {
    if (rule == "lowercase") {
        // Only changes case and adds no separators, so OnEvent becomes onevent.
        return ascii_lower(name);
    }
    if (rule == "snake_case") return camel_to_snake(name);
    if (rule == "camelCase") {
        // A capitalised name only loses its first capital; a snake_case one
        // is joined.
        std::string out = snake_to_camel(name);
        // The check is needed because a name that is empty or made only of underscores leaves
        // nothing to index. OnEvent passes through the joining unchanged and becomes onEvent here.
        if (!out.empty()) out[0] = ascii_lower(out[0]);
        return out;
    }
    // An empty or unknown rule leaves the name as it is.
    return std::string(name);
}

const std::string* text_attribute(const TypeAttributes& attributes, std::string_view key) {
    auto it = attributes.find(key);
    if (it == attributes.end()) return nullptr;
    // Also null when the key holds a flag instead of a text. The pointer leads into the map, so it
    // must not outlive the attributes.
    return std::get_if<std::string>(&it->second);
}

bool flag_attribute(const TypeAttributes& attributes, std::string_view key) {
    auto it = attributes.find(key);
    if (it == attributes.end()) return false;
    const bool* flag = std::get_if<bool>(&it->second);
    // A text under the key counts as false, just like a missing key or a flag set to false.
    return flag && *flag;
}

}  // namespace norvane::bindings
