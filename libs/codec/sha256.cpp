/*
 * Hashes a byte view in one OpenSSL call and spells the digest as text, the high half of each byte
 * first, so 0x0A becomes "0a".
 */
#include "libs/codec/sha256.hpp"

#include <openssl/evp.h>

namespace norvane::codec {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace norvane::codec
