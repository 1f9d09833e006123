#pragma once
// The registry of named types. A type is registered the first time a
// description refers to it; a placeholder stands under its identity while
// its describer runs, so a type that contains itself gets a reference to the
// placeholder instead of recursing.

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/bindings/model.hpp"

namespace norvane::bindings {

class TypeCollection;

using Describer = TypeShape (*)(TypeCollection& collection);
// Builds the definition of one use of a type (a generic type with its
// arguments put in); run only for a registration made in place.
using DefinitionBuilder = std::function<TypeShape(TypeCollection& collection)>;

// One named type: its head and the describer of its stored definition (none
// for a generic type whose definitions exist only per use).
struct NamedTypeEntry {
    std::string_view name;
    std::string_view module_path;
    // With its leading blank; empty when the type has none.
    std::string_view doc;
    Describer describe = nullptr;
    // The names of its generic parameters, in order.
    std::span<const std::string_view> generics = {};
};

// Module path, "::" and name; the name alone without a module path.
std::string identity_of(const NamedTypeEntry& entry);

struct NamedTypeDescription {
    std::string identity;
    std::string name;
    std::string module_path;
    std::string doc;
    std::vector<std::string> generics;
    // Absent while the record is a placeholder.
    std::optional<TypeShape> shape;
    bool operator==(const NamedTypeDescription&) const = default;
};

class TypeCollection {
public:
    // Registers the type by reference (or in place while the in-place
    // setting is on) and returns the reference; see `register_type`.
    TypeShape reference(const NamedTypeEntry& entry);

    // Registers a type: on its first registration its record is built (the
    // entry's describer runs with the in-place setting off). Made in place
    // when `in_place` asks or the setting is on: then `builder` (the entry's
    // describer when empty) builds the definition for this use, and the
    // answer is that definition in place, or the builder's own by-reference
    // answer unchanged when this registration asked for in place and the
    // setting was off. Otherwise the answer is by reference with `generics`.
    // The setting is put back, and a record left unfinished removed, also
    // when a describer or builder throws.
    TypeShape register_type(const NamedTypeEntry& entry, std::vector<GenericArgument> generics, bool in_place,
                            const DefinitionBuilder& builder = {});

    // Registrations made while this is on are made in place.
    bool in_place() const { return in_place_; }
    void set_in_place(bool on) { in_place_ = on; }

    // Adds a finished record unless a complete one stands under its
    // identity; a present placeholder is replaced.
    void add(NamedTypeDescription description);

    const NamedTypeDescription* find(std::string_view identity) const;
    NamedTypeDescription* find(std::string_view identity);
    // The first record with this exported name, in registration order.
    NamedTypeDescription* find_by_name(std::string_view name);
    const NamedTypeDescription* find_by_name(std::string_view name) const;

    // Records in registration order.
    std::vector<const NamedTypeDescription*> records() const;
    std::size_t size() const { return order_.size(); }
    // How often a describer ran in this collection, for a type's identity.
    std::size_t describe_runs(std::string_view identity) const;

private:
    std::map<std::string, NamedTypeDescription, std::less<>> types_;
    std::vector<std::string> order_;
    std::map<std::string, std::size_t, std::less<>> runs_;
    bool in_place_ = false;
    // In-place expansions under way: identity and arguments.
    std::vector<std::pair<std::string, std::vector<GenericArgument>>> expanding_;
};

}  // namespace norvane::bindings
