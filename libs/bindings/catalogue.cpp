/*
 * Makes by-reference shapes for the built-in generics, pairing arguments with parameter names; the
 * result binds T before E.
 */
#include "libs/bindings/catalogue.hpp"

namespace norvane::bindings {

TypeShape two_way_result(TypeShape success, TypeShape failure) {
    return reference_to(std::string(kResultIdentity), {{"T", std::move(success)}, {"E", std::move(failure)}});
}

TypeShape channel_of(TypeShape message) {
    return reference_to(std::string(kChannelIdentity), {{"T", std::move(message)}});
}

}  // namespace norvane::bindings
