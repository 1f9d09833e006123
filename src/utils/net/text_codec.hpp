#pragma once
// Small text conversions the HTTP client needs: percent-decoding, lossy UTF-8,
// Base64 and decoding a response body by its declared character set.

#include <string>
#include <string_view>

#include "libs/codec/text.hpp"

namespace norvane::net {

using codec::percent_decode;
using codec::utf8_lossy;

// The "charset" parameter of a Content-Type value, lower-cased; empty when absent.
std::string content_type_charset(std::string_view content_type);

// Decodes a body in the given character set (UTF-8 when empty or unknown) into
// UTF-8, replacing what is not valid in that set by U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view charset);

}  // namespace norvane::net
