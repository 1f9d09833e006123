#pragma once
// An http provider keeps its download in the file its "path" names. When two
// http providers (proxy or rule providers) name one file with different
// addresses they would overwrite each other's cache; each address then gets
// a file of its own beside the shared one. And an http provider whose path
// leads outside the home folder gets a file inside it instead, so a
// subscription can never make the core write elsewhere.

#include <filesystem>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"

namespace norvane::chain {

// Edits the runtime configuration in place. Fails only when `root` cannot
// be made canonical; the configuration is then untouched.
Status relocate_runtime_provider_paths(values::YamlMapping& config, const std::filesystem::path& root);

}  // namespace norvane::chain
