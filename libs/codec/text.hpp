#pragma once
// Percent-decoding and lossy UTF-8, shared by the HTTP client and the deep-link reader.

#include <string>
#include <string_view>

namespace norvane::codec {

// Decodes %XX escapes into raw bytes; a "%" not followed by two hex digits
// stays as it is, and "+" stays "+".
std::string percent_decode(std::string_view text);

// Returns the bytes as UTF-8, each invalid sequence replaced by one U+FFFD
// (the longest prefix that could still have become valid counts as one).
std::string utf8_lossy(std::string_view bytes);

// The text with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace norvane::codec
