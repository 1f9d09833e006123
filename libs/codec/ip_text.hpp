#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::codec {

// An IPv6 address in its canonical text form: eight lower-case hexadecimal
// pieces without leading zeros, the first longest run of two or more zero
// pieces written "::"; no brackets, and no dotted tail.
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);

// A DNS host name: dot-separated labels of letters, digits and inner hyphens,
// 1-63 bytes each, 253 in all.
bool is_host_name(std::string_view text);

}  // namespace norvane::codec
