#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace norvane::codec {

// An IPv6 address in its canonical text form: eight lower-case hexadecimal
// pieces without leading zeros, the first longest run of two or more zero
// pieces written "::"; no brackets, and no dotted tail.
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace norvane::codec
