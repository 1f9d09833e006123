/*
 * Describes text, containers and results by registering their named types together with a builder
 * for the use at hand. The parts come in as callbacks; where a type takes arguments they usually
 * run once for the argument and again inside the builder, so they must be repeatable. The flag
 * given to the registration and the collection's in-place setting together decide whether the
 * caller gets a definition or a reference.
 */
#include "libs/bindings/generic_types.hpp"

#include <string_view>
#include <utility>

#include "libs/bindings/catalogue.hpp"

namespace norvane::bindings {

namespace {

// The entries below hold spans over these arrays, so they need static storage.
constexpr std::string_view kT[] = {"T"};
constexpr std::string_view kKV[] = {"K", "V"};
constexpr std::string_view kTE[] = {"T", "E"};

TypeShape ok_err(TypeShape ok, TypeShape err) {
    return struct_of(named({field("ok", std::move(ok)), field("err", std::move(err))}));
}

// The stored definition of the generic two-way result.
TypeShape describe_generic_result(TypeCollection&) {
    return ok_err(generic_parameter("T"), generic_parameter("E"));
}

}  // namespace

const NamedTypeEntry kTextType{"String", "alloc::string", "", nullptr};
const NamedTypeEntry kListType{"Vec", "alloc::vec", "", nullptr, kT};
const NamedTypeEntry kMapType{"HashMap", "std::collections", "", nullptr, kKV};
const NamedTypeEntry kOrderedMapType{"BTreeMap", "alloc::collections", "", nullptr, kKV};
const NamedTypeEntry kBoxType{"Box", "alloc::boxed", "", nullptr, kT};
const NamedTypeEntry kSharedType{"Arc", "alloc::sync", "", nullptr, kT};
// The one entry here with a describer, so its record carries a definition over T and E; the others
// are stored without one.
const NamedTypeEntry kTwoWayResultType{kResultIdentity, "", "", describe_generic_result, kTE};

TypeShape describe_text(TypeCollection& c) {
    // The registration passes false for in place and relies on the setting alone. The answer is
    // alloc::string::String in place around the string primitive, and the guard puts the setting
    // back even after a throw.
    const bool before = c.in_place();
    c.set_in_place(true);
    struct Restore {
        TypeCollection& c;
        bool before;
        ~Restore() { c.set_in_place(before); }
    } restore{c, before};
    return c.register_type(kTextType, {}, false,
                           [](TypeCollection&) { return primitive(PrimitiveKind::String); });
}

TypeShape describe_list(TypeCollection& c, const Describe& element) {
    // The argument serves to recognise a recursive expansion; the element in the finished
    // definition comes from the builder's own call.
    TypeShape argument = element(c);
    // The builder runs before this call returns, so it may capture the callback by reference.
    return c.register_type(kListType, {{"T", std::move(argument)}}, true,
                           [&element](TypeCollection& inner) { return list_of(element(inner)); });
}

TypeShape describe_text_map(TypeCollection& c, const Describe& value, bool ordered) {
    TypeShape key = describe_text(c);
    TypeShape v = value(c);
    return c.register_type(ordered ? kOrderedMapType : kMapType, {{"K", std::move(key)}, {"V", std::move(v)}},
                           true, [&value, ordered](TypeCollection& inner) {
                               // Described in its own statement, so that text is registered before
                               // the types of the value.
                               TypeShape k = describe_text(inner);
                               return map_of(std::move(k), value(inner), ordered);
                           });
}

TypeShape describe_pair(TypeCollection& c, const Describe& first, const Describe& second) {
    TypeShape a = first(c);
    return tuple_of({std::move(a), second(c)});
}

TypeShape describe_shared(TypeCollection& c, const Describe& held) {
    // With the setting off, a plain reference from held passes through the box and then the shared
    // handle unchanged. A shape of another kind is wrapped in place by both.
    return c.register_type(
        kSharedType, {{"T", generic_parameter("T")}}, true, [&held](TypeCollection& inner) {
            return inner.register_type(kBoxType, {{"T", generic_parameter("T")}}, true, held);
        });
}

TypeShape describe_command_result(TypeCollection& c, const Describe& success, const Describe& failure) {
    // The order of evaluating function arguments is not fixed, so a separate statement makes sure
    // the success types are registered first.
    TypeShape ok = success(c);
    return ok_err(std::move(ok), failure(c));
}

TypeShape describe_two_way_result(TypeCollection& c, const Describe& success, const Describe& failure) {
    TypeShape t = success(c);
    TypeShape e = failure(c);
    // With the setting off the answer is a reference and the builder is not run; it matters only
    // when the setting asks for the definition in place.
    return c.register_type(kTwoWayResultType, {{"T", std::move(t)}, {"E", std::move(e)}}, false,
                           [&success, &failure](TypeCollection& inner) {
                               return describe_command_result(inner, success, failure);
                           });
}

}  // namespace norvane::bindings
