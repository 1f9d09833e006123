#pragma once
// Registration of the "clash" URL scheme for the current user, so that the
// desktop starts this program with the link as its argument.

#include <filesystem>
#include <string>

#include "libs/runtime/failure.hpp"

namespace norvane::scheme {

// The key under which the scheme is registered (current user).
inline constexpr std::string_view kSchemeKey = "Software\\Classes\\Clash";

// The executable as it is registered: absolute, links resolved, as text
// (invalid characters replaced).
Result<std::string> registered_executable_path();

// Writes the scheme's four values into the registry store (key "Clash" with
// its default value and "URL Protocol", "DefaultIcon", "Shell\Open\Command")
// over whatever was there, then the desktop's launcher for "clash" links.
// Stops at the first failure; what was written before it stays.
Status register_url_scheme();

}  // namespace norvane::scheme
