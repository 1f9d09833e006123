#pragma once
// The two generated files: the TypeScript module the web view imports and
// the JSON catalogue of commands and types. Both are pure functions of the
// binding set, so the checked-in copies can be compared byte for byte.

#include <string>

#include "libs/bindings/catalogue.hpp"

namespace norvane::bindings {

std::string write_typescript(const FrontendBindings& bindings);
std::string write_catalogue_json(const FrontendBindings& bindings);

// The TypeScript type of one shape, as it reads on the wire.
std::string typescript_type(const TypeShape& shape, const TypeCollection& types);

}  // namespace norvane::bindings
