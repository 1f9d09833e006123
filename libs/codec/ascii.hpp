#pragma once
// ASCII case changes and white-space trimming: only the bytes A-Z / a-z change,
// so UTF-8 text passes through untouched.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norvane::codec {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

// Each byte as two lower-case hexadecimal digits.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace norvane::codec
