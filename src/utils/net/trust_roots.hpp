#pragma once
// Where the certificates that verify servers come from.
//
// The built-in root set is a PEM bundle that ships with the program
// ("ca-roots.pem" beside the executable), so it is the same on every machine
// and does not depend on the system's store. The platform set is the system's
// own store unless a file is named in its place.

#include <filesystem>
#include <string_view>

namespace norvane::net {

inline constexpr std::string_view kRootBundleName = "ca-roots.pem";

// Names the built-in bundle explicitly; an empty path restores the lookup
// beside the executable.
void set_builtin_roots_file(std::filesystem::path path);
// The bundle in effect: the named one, else "ca-roots.pem" beside the
// executable, else "../share/norvane/ca-roots.pem" from there. When none
// exists the first candidate is returned, so failures name it.
std::filesystem::path builtin_roots_file();

// Names a PEM file that replaces the system's store for the platform
// verifier; an empty path restores the system's store.
void set_platform_roots_file(std::filesystem::path path);
// The named file, or empty when the system's store is used.
std::filesystem::path platform_roots_file();

}  // namespace norvane::net
