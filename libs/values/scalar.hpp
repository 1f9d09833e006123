#pragma once
// How plain scalar texts resolve to values (the YAML core schema as this
// system reads it), and the number texts it writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/values/core_plain.hpp"
#include "libs/values/value.hpp"

namespace norvane::values {

// "", "~", "null", "Null", "NULL".
bool is_null_text(std::string_view s);
// "~", "null", "Null", "NULL" (the texts the null tag accepts).
bool is_tagged_null_text(std::string_view s);
// "true", "True", "TRUE", "false", "False", "FALSE".
std::optional<bool> parse_bool_text(std::string_view s);

// Integer texts: one leading "+" dropped; "0x", "0o", "0b" prefixes (lower
// case) in their base; otherwise decimal without leading zeros ("0" itself is
// fine). parse_unsigned_text refuses any "-"; parse_signed_text accepts one
// "-" before the digits or the prefix. Nothing for a text that is no number
// or does not fit in 64 bits.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view s);
std::optional<std::int64_t> parse_signed_text(std::string_view s);

// Float texts: [-+]?(.digits|digits(.digits?)?)([eE][-+]?digits)?, and
// .inf/.Inf/.INF with an optional sign, .nan/.NaN/.NAN. A finite text whose
// value overflows a double is no float.
std::optional<double> parse_float_text(std::string_view s);

// A text of two or more characters that starts with "0" (after an optional
// sign) and continues with digits only: a string, not a number ("007").
bool is_leading_zero_digits(std::string_view s);

// Resolves an untagged plain scalar: null, boolean, integer (unsigned first,
// then negative), float, else string. A string that may not be written plain
// (may_write_plain) is marked to be written back plain, as it stood: the core
// reads it then as it read it where it came from.
YamlValue resolve_plain_scalar(std::string_view s);

// One scalar as this system reads it, given its tag as the parser resolved
// it (empty for none), its text and whether it was plain: untagged plain text
// and plain text under the non-specific tag "!" resolve as above, as the
// core's reader resolves them, other untagged text gives the text, the
// tags "!!str", "!!null", "!!bool", "!!int" and "!!float" force their type
// (failing with "invalid value: ..., expected ..." for text of another), and
// any other tag keeps the text exactly as written under it, as the core's
// reader does ("!foo 0x10" is the text "0x10"; a "!!binary" text is decoded
// from what was written).
Result<YamlValue> read_scalar(std::string_view tag, std::string_view text, bool plain);

// Shortest text that reads back as the same double, always with a "." or an
// exponent ("1.0", "-0.0", "1e+300"); ".inf", "-.inf", ".nan" for the others.
std::string format_yaml_float(double f);
// Shortest text that reads back as the same double with ".0" added to
// integral values, as failure texts quote floats ("3.0", "inf", "NaN").
std::string format_float_for_message(double f);

}  // namespace norvane::values
