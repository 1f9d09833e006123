#pragma once

#include <string>
#include <string_view>

namespace norvane::codec {

// Appends a JSON string: the quotation mark and reverse solidus escaped,
// \b \t \n \f \r for those control characters, \u00xx for the other ones
// below U+0020; bytes that are not UTF-8 become U+FFFD, so the output is
// always valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace norvane::codec
