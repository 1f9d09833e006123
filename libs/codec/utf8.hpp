#pragma once

#include <string_view>

namespace norvane::codec {

// Well-formed UTF-8 only: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace norvane::codec
