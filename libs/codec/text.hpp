#pragma once
// Percent-decoding and lossy UTF-8, shared by the HTTP client and the deep-link reader.

#include <string>
#include <string_view>

namespace norvane::codec {

// Decodes %XX escapes into raw bytes; a "%" not followed by two hex digits
// stays as it is, and "+" stays "+".
std::string percent_decode(std::string_view text);

// %XX-encodes every byte except ASCII letters, digits and "-._~", so the
// result is safe as one component of an address.
std::string percent_encode(std::string_view bytes);

// application/x-www-form-urlencoded: a blank becomes "+", letters, digits and
// "*-._" stay, every other byte is %XX-encoded.
std::string form_encode(std::string_view bytes);

// Returns the bytes as UTF-8, each invalid sequence replaced by one U+FFFD
// (the longest prefix that could still have become valid counts as one).
std::string utf8_lossy(std::string_view bytes);

// Equal when only the case of ASCII letters differs.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace norvane::codec
