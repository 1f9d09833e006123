#pragma once
// Percent and form encodings of URL text, as the URL standard defines them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/codec/text.hpp"

namespace norvane::scheme {

using codec::form_urlencode;
using codec::utf8_lossy;

// Decodes "%XX" escapes; a '%' not followed by two hexadecimal digits stays
// as it is, and '+' stays '+'. The result is made valid UTF-8 (lossy).
std::string percent_decode(std::string_view text);

// The pairs of a form-urlencoded text (a query), in order: split at '&'
// (empty pieces skipped), name and value split at the first '=', '+' read
// as a space, escapes decoded, UTF-8 made valid.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text);

// True when the text parses as an absolute URL: a scheme, ':' and, for the
// schemes that have hosts (http, https, ws, wss, ftp), a valid host and port.
bool is_absolute_url(std::string_view text);

// The scheme of an absolute URL in lower case, or empty.
std::string url_scheme(std::string_view text);

}  // namespace norvane::scheme
