#pragma once
// The front-end page carried inside the program.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/shell/context.hpp"

namespace norvane::frontend {

// The file for a URL path, decompressed; "/" is the start page. Unknown
// paths give nothing.
std::optional<shell::Asset> find_asset(std::string_view path);

// find_asset, as the shell asks for files.
shell::AssetResolver asset_resolver();

// Inflates one gzip member.
Result<std::string> gunzip(std::span<const unsigned char> packed);

}  // namespace norvane::frontend
