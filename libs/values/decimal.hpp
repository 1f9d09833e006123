#pragma once
// Decimal number literals ("-12.5e-3") as doubles, with out-of-range values
// judged by their size rather than by how they are written.

#include <optional>
#include <string_view>

namespace norvane::values {

// The double nearest to a well-formed decimal literal: an optional sign,
// digits with an optional fraction, an optional exponent. A value too small
// for a double reads as zero of its sign; nothing when it is too large.
std::optional<double> read_decimal_double(std::string_view literal);

}  // namespace norvane::values
