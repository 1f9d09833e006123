#pragma once
// The exporter's own named types: text, the generic list, map, ordered map,
// box, shared handle and two-way result, each registered in a collection on
// its first use; and the container and result descriptions built from them.
// Text, lists and maps are described in place, a box or shared handle leaves
// only the reference to the held type, a two-way result is by reference.

#include <functional>

#include "libs/bindings/collection.hpp"
#include "libs/bindings/model.hpp"

namespace norvane::bindings {

extern const NamedTypeEntry kTextType;
extern const NamedTypeEntry kListType;
extern const NamedTypeEntry kMapType;
extern const NamedTypeEntry kOrderedMapType;
extern const NamedTypeEntry kBoxType;
extern const NamedTypeEntry kSharedType;
extern const NamedTypeEntry kTwoWayResultType;

// Describes one type in a collection (called again where a definition
// builder describes it once more).
using Describe = std::function<TypeShape(TypeCollection& collection)>;

// Text: the in-place reference whose definition is the string primitive;
// registered with the in-place setting on for that one registration.
TypeShape describe_text(TypeCollection& c);
// A list of X, in place.
TypeShape describe_list(TypeCollection& c, const Describe& element);
// A map from text to V, in place; `ordered`: the generic ordered map type.
TypeShape describe_text_map(TypeCollection& c, const Describe& value, bool ordered = false);
// A pair: the tuple of the two descriptions, first first.
TypeShape describe_pair(TypeCollection& c, const Describe& first, const Describe& second);
// X behind a shared handle in a box: X's own reference, with no trace of
// either (they are registered on the way).
TypeShape describe_shared(TypeCollection& c, const Describe& held);
// The concrete two-way result of a pair: a record {ok: T, err: E}.
TypeShape describe_command_result(TypeCollection& c, const Describe& success, const Describe& failure);
// The two-way result of T or E: the generic two-way result by reference with
// the arguments "T" then "E".
TypeShape describe_two_way_result(TypeCollection& c, const Describe& success, const Describe& failure);

}  // namespace norvane::bindings
