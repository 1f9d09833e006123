#pragma once
// Decimal number literals ("-12.5e-3") as doubles, with out-of-range values
// judged by their size rather than by how they are written.

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvane::values {

// The double nearest to a well-formed decimal literal: an optional sign,
// digits with an optional fraction, an optional exponent. A value too small
// for a double reads as zero of its sign; nothing when it is too large.
std::optional<double> read_decimal_double(std::string_view literal);

// a * b, or the largest value when the product does not fit: intervals read
// from outside are multiplied into seconds without wrapping to a short one.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
    return out;
}

}  // namespace norvane::values
