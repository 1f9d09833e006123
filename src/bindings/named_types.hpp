#pragma once
// The own types that cross the command bridge or travel in an event, each
// with its head (name, module path, doc) and its describer.

#include <span>
#include <string_view>

#include "libs/bindings/collection.hpp"

namespace norvane::bindings {

// Every entry, in no particular order.
std::span<const NamedTypeEntry* const> own_named_types();
// The entry with this exported name; null when there is none.
const NamedTypeEntry* find_named_type(std::string_view name);

// The describers that other code refers to by name.
TypeShape describe_ipallow(TypeCollection& c);
TypeShape describe_platform_pallow_fields(TypeCollection& c);
TypeShape describe_pallow_event_payloads(TypeCollection& c);
TypeShape describe_json_value(TypeCollection& c);
// Text to text, and text to `JsonValue`.
TypeShape describe_string_map(TypeCollection& c);
TypeShape describe_json_object_map(TypeCollection& c);

extern const NamedTypeEntry kIPallowEntry;
extern const NamedTypeEntry kPlatformPallowFieldsEntry;
extern const NamedTypeEntry kPallowEventPayloadsEntry;

}  // namespace norvane::bindings
