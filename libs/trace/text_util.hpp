#pragma once
// Small text helpers of the trace package: Unicode white-space trimming and
// UTF-8 validation for values read from the environment.

#include <string_view>

namespace norvane::trace {

// Removes characters of the Unicode White_Space set from both ends of a
// UTF-8 text. Invalid sequences are left alone.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the bytes form valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace norvane::trace
