#pragma once
// The binding set built from the application's command table: the command
// descriptions in catalogue order and every named type they, the settings
// and the event payloads refer to.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/bindings/catalogue.hpp"
#include "src/ipc/command_table.hpp"

namespace norvane::bindings {

struct BuiltBindings {
    FrontendBindings bindings;
    // Catalogue commands the table does not have yet, in catalogue order.
    std::vector<std::string> missing;
    // What is wrong with the table: a type that does not read, a command
    // that is not in the catalogue.
    std::vector<std::string> errors;
};

BuiltBindings build_frontend_bindings(std::span<const ipc::CommandEntry> table);

// Reads a type as the command table and the catalogue write it; own types
// are registered in `types` on the way.
std::expected<TypeShape, std::string> read_type(std::string_view text, TypeCollection& types);
// "T / E", "T" or "" (no result).
std::expected<std::optional<TypeShape>, std::string> read_result(std::string_view text,
                                                                 TypeCollection& types);

// The description of one table entry.
std::expected<CommandDescription, std::string> describe_command(const ipc::CommandEntry& entry,
                                                                TypeCollection& types);

// Appends the platform settings fields to `IPallow`, replacing any of the
// same name; a collection without either record is left alone.
void merge_platform_fields(TypeCollection& types);

}  // namespace norvane::bindings
