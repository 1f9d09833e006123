#pragma once
// Standard base64 with padding, and its strict reverse (canonical padding
// required, no white space). Failure texts name the offending byte's value
// and offset only, so a secret never shows up in them.

#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::codec {

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);
// The reverse as the core's readers take it (a "!!binary" value, a PEM
// block): padding required, line breaks passed over, and the bits past the
// last whole byte ignored, so that one byte string has several encodings.
Result<std::string> base64_decode_loose(std::string_view text);

}  // namespace norvane::codec
