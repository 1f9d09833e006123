/*
 * Turns a binding set into indented JSON text. The writer takes the commands in their stored order
 * and the named types sorted by identity, and describes their shapes through two mutually
 * recursive helpers, one for a shape and one for the members of a struct or variant. The objects
 * keep insertion order, so the order of the assignments here is the order of the keys in the
 * output. An absent shape is written as null, while several empty or false details are left out
 * altogether.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "libs/bindings/writers.hpp"

namespace norvane::bindings {

namespace {

using Kind = TypeShape::Kind;
using nlohmann::ordered_json;

// The attribute map is sorted by key, so the output is too, whatever order the attributes were set
// in. A value holds either a flag or a text, which is why the else branch can take the text
// without a check.
ordered_json attributes_json(const TypeAttributes& attributes) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : attributes) {
        if (const bool* flag = std::get_if<bool>(&value))
            out[key] = *flag;
        else
            out[key] = std::get<std::string>(value);
    }
    return out;
}

// Declared ahead because shapes hold member lists and member lists hold shapes.
ordered_json shape_json(const TypeShape& shape);

ordered_json members_json(const MemberList& list) {
    ordered_json out = ordered_json::object();
    out["form"] = list.form == MemberForm::Unit      ? "unit"
                  : list.form == MemberForm::Unnamed ? "unnamed"
                                                     : "named";
    ordered_json fields = ordered_json::array();
    for (const auto& member : list.fields) {
        ordered_json f = ordered_json::object();
        if (list.form == MemberForm::Named) f["name"] = member.name;
        // A default-constructed JSON value is null. A member skipped in both directions has no
        // shape, so it stays in the list with a null type instead of disappearing.
        f["type"] = member.field.shape ? shape_json(*member.field.shape) : ordered_json();
        if (!member.field.doc.empty()) f["doc"] = member.field.doc;
        if (member.field.optional) f["optional"] = true;
        if (!member.field.attributes.empty()) f["attributes"] = attributes_json(member.field.attributes);
        fields.push_back(std::move(f));
    }
    // Leaving the key out for the unit form keeps it apart from an empty named list, which still
    // gets an empty fields array.
    if (list.form != MemberForm::Unit) out["fields"] = std::move(fields);
    return out;
}

// The first key written names the kind, and the rest depends on it. Elements are read by position
// without a check, so a list, nullable or in-place shape must carry one element and a map two, as
// the constructors in model.cpp provide.
ordered_json shape_json(const TypeShape& shape) {
    ordered_json out = ordered_json::object();
    switch (shape.kind) {
        case Kind::Primitive:
            out["primitive"] = primitive_name(shape.primitive);
            break;
        case Kind::List:
            out["list"] = shape_json(shape.elements[0]);
            break;
        case Kind::Map:
            // The braces give a two-element array, key then value. The library would make an
            // object of them only if both entries were arrays starting with a string, and
            // shape_json returns objects.
            out["map"] = {shape_json(shape.elements[0]), shape_json(shape.elements[1])};
            if (shape.ordered) out["ordered"] = true;
            break;
        case Kind::Tuple: {
            // The unit value is a tuple without elements and comes out as an empty array, not as
            // null.
            ordered_json elements = ordered_json::array();
            for (const auto& e : shape.elements) elements.push_back(shape_json(e));
            out["tuple"] = std::move(elements);
            break;
        }
        case Kind::Nullable:
            out["nullable"] = shape_json(shape.elements[0]);
            break;
        case Kind::Reference: {
            out["reference"] = shape.identity;
            if (!shape.generics.empty()) {
                ordered_json generics = ordered_json::object();
                // Arguments keep their binding order, so a two-way result lists T before E.
                for (const auto& arg : shape.generics) generics[arg.name] = shape_json(arg.shape);
                out["generics"] = std::move(generics);
            }
            break;
        }
        case Kind::Inline:
            out["in_place"] = shape.identity;
            out["definition"] = shape_json(shape.elements[0]);
            break;
        // Only the identity is written, which ends the descent; the arguments held by the mark do
        // not reach the output.
        case Kind::Recursion:
            out["recursion"] = shape.identity;
            break;
        case Kind::Generic:
            out["generic"] = shape.identity;
            break;
        case Kind::Struct:
            out["struct"] = members_json(shape.members);
            if (!shape.attributes.empty()) out["attributes"] = attributes_json(shape.attributes);
            break;
        case Kind::Enum: {
            ordered_json variants = ordered_json::array();
            for (const auto& [name, variant] : shape.variants) {
                ordered_json v = ordered_json::object();
                v["name"] = name;
                v["fields"] = members_json(variant.fields);
                if (!variant.doc.empty()) v["doc"] = variant.doc;
                if (!variant.attributes.empty()) v["attributes"] = attributes_json(variant.attributes);
                variants.push_back(std::move(v));
            }
            out["enum"] = std::move(variants);
            if (!shape.attributes.empty()) out["attributes"] = attributes_json(shape.attributes);
            break;
        }
    }
    return out;
}

}  // namespace

std::string write_catalogue_json(const FrontendBindings& bindings) {
    ordered_json root = ordered_json::object();
    ordered_json commands = ordered_json::array();
    for (const auto& command : bindings.commands) {
        ordered_json c = ordered_json::object();
        c["name"] = command.name;
        c["doc"] = command.doc;
        c["asynchronous"] = command.asynchronous;
        ordered_json arguments = ordered_json::array();
        for (const auto& argument : command.arguments) {
            // Here each braced entry is a pair starting with a string, so the three form one
            // object. An argument named on_event gets the key onEvent.
            arguments.push_back({{"name", argument.name},
                                 {"key", snake_to_camel(argument.name)},
                                 {"type", shape_json(argument.type)}});
        }
        c["arguments"] = std::move(arguments);
        // Null means the command returns nothing at all; a command returning the unit value gets
        // an empty tuple instead.
        c["result"] = command.result ? shape_json(*command.result) : ordered_json();
        commands.push_back(std::move(c));
    }
    root["commands"] = std::move(commands);

    std::vector<const NamedTypeDescription*> records = bindings.types.records();
    // Sorting makes the output independent of the order in which types were registered. Only the
    // pointers move; the collection keeps its own order.
    std::sort(records.begin(), records.end(),
              [](const auto* a, const auto* b) { return a->identity < b->identity; });
    ordered_json types = ordered_json::array();
    for (const auto* record : records) {
        ordered_json t = ordered_json::object();
        t["identity"] = record->identity;
        t["name"] = record->name;
        t["module"] = record->module_path;
        t["doc"] = record->doc;
        if (!record->generics.empty()) t["generics"] = record->generics;
        // Null for a record without a stored definition, such as the generic list, whose entry has
        // no describer.
        t["definition"] = record->shape ? shape_json(*record->shape) : ordered_json();
        types.push_back(std::move(t));
    }
    root["types"] = std::move(types);
    root["events"] = bindings.event_payloads_identity;
    // Two spaces of indent and a closing newline. The dump throws if a text is not valid UTF-8.
    return root.dump(2) + "\n";
}

}  // namespace norvane::bindings
