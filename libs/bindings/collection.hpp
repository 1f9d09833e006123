#pragma once
// The registry of named types. A type is registered the first time a
// description refers to it; a placeholder stands under its identity while
// its describer runs, so a type that contains itself gets a reference to the
// placeholder instead of recursing.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/bindings/model.hpp"

namespace norvane::bindings {

class TypeCollection;

using Describer = TypeShape (*)(TypeCollection& collection);

// One own type: its head and its describer.
struct NamedTypeEntry {
    std::string_view name;
    std::string_view module_path;
    // With its leading blank; empty when the type has none.
    std::string_view doc;
    Describer describe = nullptr;
};

// Module path, "::" and name.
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
    // Registers the type on its first reference (the entry's describer runs
    // then, once) and returns a reference to it.
    TypeShape reference(const NamedTypeEntry& entry);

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
};

}  // namespace norvane::bindings
