#pragma once
// Small text conversions the HTTP client needs: percent-decoding, lossy UTF-8,
// Base64 and decoding a response body by its declared character set.

#include <string>
#include <string_view>

namespace norvane::net {

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Returns the bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The "charset" parameter of a Content-Type value, lower-cased; empty when absent.
std::string content_type_charset(std::string_view content_type);

// Decodes a body in the given character set (UTF-8 when empty or unknown) into
// UTF-8, replacing what is not valid in that set by U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view charset);

}  // namespace norvane::net
