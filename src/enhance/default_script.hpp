#pragma once
// The text of a new Script item. The script runner recognises it byte for
// byte and does not start an engine for it.

#include <string_view>

namespace norvane::enhance {

inline constexpr std::string_view kDefaultScriptText =
    "// Define main function (script entry)\n"
    "\n"
    "function main(config, profileName) {\n"
    "  return config;\n"
    "}\n";

}  // namespace norvane::enhance
