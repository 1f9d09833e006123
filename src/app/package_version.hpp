#pragma once
// The application's own version, taken from the package manifest the
// program carries. The update code compares offered versions against it and
// names it in its requests.

#include <string>
#include <string_view>

namespace norvane::app {

// The manifest as built into the program (src/app/package.json).
extern const std::string_view kPackageManifest;

// Used when the manifest has no usable "version" text.
inline constexpr std::string_view kFallbackPackageVersion = "2.5.10";

// The "version" text of `manifest`, whatever it holds; the fallback when the
// manifest is not a JSON object or its version is missing or not a text.
std::string read_package_metadata(std::string_view manifest = kPackageManifest);

// Computed once, on first use, from the built-in manifest.
const std::string& package_version();

}  // namespace norvane::app
