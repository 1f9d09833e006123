#pragma once
// An http provider keeps its download in the file its "path" names. When two
// http providers (proxy or rule providers) name one file with different
// addresses they would overwrite each other's cache; each address then gets
// a file of its own beside the shared one. And a provider (http or file), a
// proxy's or listener's key or certificate whose path leads outside the home
// folder, or onto the program's own files and folders there ("config.yaml",
// "pallow.yaml", "profiles.yaml", "profiles/", "logs/", the runtime file, ...),
// gets a fresh file inside it instead, so a subscription can never make the
// core write over them or read elsewhere; so does an http provider's cache
// on the core's own files there ("ui/", "cache.db", the geo data files). A
// key or certificate is judged as a file unless the core takes it as text.

#include <filesystem>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"

namespace norvane::chain {

// Edits the runtime configuration in place. Fails only when `root` cannot
// be made canonical; the configuration is then untouched.
Status relocate_runtime_provider_paths(values::YamlMapping& config, const std::filesystem::path& root);

}  // namespace norvane::chain
