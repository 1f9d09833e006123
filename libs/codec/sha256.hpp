#pragma once

#include <string>
#include <string_view>

namespace norvane::codec {

// The SHA-256 digest of the bytes in lower-case hexadecimal (64 digits).
std::string sha256_hex(std::string_view bytes);

}  // namespace norvane::codec
