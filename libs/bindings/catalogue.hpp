#pragma once
// One command as the front-end sees it, and the binding set: the command
// descriptions in catalogue order beside the collection of named types they
// and the event payloads refer to.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/bindings/collection.hpp"
#include "libs/bindings/model.hpp"

namespace norvane::bindings {

// Built-in generic types, referred to by these identities.
inline constexpr std::string_view kResultIdentity = "Result";    // T, E
inline constexpr std::string_view kChannelIdentity = "Channel";  // T

// A command that succeeds with `success` or fails with `failure`.
TypeShape two_way_result(TypeShape success, TypeShape failure);
TypeShape channel_of(TypeShape message);

struct CommandArgument {
    // snake_case; the bridge carries it under its camelCase form.
    std::string name;
    TypeShape type;
    bool operator==(const CommandArgument&) const = default;
};

struct CommandDescription {
    std::string name;
    std::string doc;
    bool asynchronous = false;
    std::vector<CommandArgument> arguments;
    // Absent when the command returns nothing at all.
    std::optional<TypeShape> result;
    bool operator==(const CommandDescription&) const = default;
};

struct FrontendBindings {
    std::vector<CommandDescription> commands;
    TypeCollection types;
    // The identity of the record whose fields map event names to payloads.
    std::string event_payloads_identity;
};

}  // namespace norvane::bindings
