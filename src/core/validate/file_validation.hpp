#pragma once
// Checking one file the user edits: a profile configuration (checked by the
// core), a Merge item (parsed as YAML only) or a Script item (evaluated in
// the JavaScript engine). The file itself is never changed.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/validate/core_check.hpp"

namespace norvane::validate {

enum class FileKind { Yaml, Script };

struct FileValidationOptions {
    // The longest a script's syntax check may evaluate.
    std::chrono::steady_clock::duration syntax_time_limit = std::chrono::seconds(5);
    // The checker whose core checks YAML files; nullptr: the program's.
    CoreChecker* checker = nullptr;
};

// A failure only when the core check could not be carried out; every problem
// with the file is an invalid outcome.
runtime::Task<Result<ValidationOutcome>> validate_config_file(std::string path, bool merge,
                                                              FileValidationOptions options = {});

// Lines (split at line feeds, a carriage return before one ignored) holding ": ".
std::size_t count_key_value_lines(std::string_view text);

// The kind a file's extension decides ("yaml", "yml", "js", any case), if any.
std::optional<FileKind> kind_from_extension(std::string_view file_name);
// The kind its content suggests; `undecided` is set when the text gave no clear sign.
FileKind kind_from_content(std::string_view text, bool& undecided);

}  // namespace norvane::validate
