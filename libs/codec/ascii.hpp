#pragma once
// Small ASCII text helpers: lower-case hexadecimal, comparison without
// letter case, and trimming of ASCII white space.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norvane::codec {

// Each byte as two lower-case hexadecimal digits.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Equal when the texts differ at most in the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// Without ASCII white space (blank, tab, line ends, vertical tab, form feed) at both ends.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace norvane::codec
