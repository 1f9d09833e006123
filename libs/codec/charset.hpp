#pragma once
// Decoding a response body by the character set its Content-Type declares.

#include <string>
#include <string_view>

namespace norvane::codec {

// The "charset" parameter of a Content-Type value, lower-cased; empty when absent.
std::string content_type_charset(std::string_view content_type);

// Decodes a body in the given character set (UTF-8 when empty or unknown) into
// UTF-8, replacing what is not valid in that set by U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view charset);

}  // namespace norvane::codec
