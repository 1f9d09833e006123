#pragma once
// YAML text and files as JSON documents (mapping order kept), through the
// project's YAML value model.

#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "tests/support/stub-core/config.hpp"

namespace norvane::stub_core {

// Merge keys are resolved and tags looked through. Failure texts start with
// "yaml: " as the core's parser writes them.
Result<ojson> parse_yaml_document(std::string_view text);

// Reads and parses a file; read failures read "open <path>: <reason>".
Result<ojson> load_yaml_file(const std::string& path);

// Reads a whole file; failures read "<op> <path>: <reason>".
Result<std::string> read_text_file(const std::string& path);

}  // namespace norvane::stub_core
