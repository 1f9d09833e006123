#pragma once
// The cipher of the settings fields that are stored encrypted (the WebDAV
// address, user name and password). A value is stored as standard base64 of
// nonce (12 bytes), AES-256-GCM ciphertext and tag (16 bytes), with a fresh
// nonce from the system's random source for every encryption.
//
// The key is fetched from its source on every call and wiped after use; it
// never appears in a failure text, and neither does a decrypted value.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::config {

// Gives the key bytes (32 expected; another length fails with "Invalid Length").
using KeySource = std::function<Result<std::vector<std::uint8_t>>()>;

class FieldCipher {
public:
    explicit FieldCipher(KeySource key_source);

    // The key of the home folder's key file, created on first use.
    static FieldCipher home_key();

    // Plain bytes to their stored form. Failures: the key source's,
    // "Invalid Length", the random source's, "Encryption failed: ...".
    Result<std::string> encrypt_data(std::string_view plain) const;

    // Stored form to plain text. Failures: the key source's, "Invalid Length",
    // the base64 decoder's ("Invalid symbol ...", "Invalid padding", ...),
    // "Invalid encrypted data" (fewer than 12 bytes), "Decryption failed: ..."
    // (another key, or altered data), or a UTF-8 failure.
    Result<std::string> decrypt_data(std::string_view stored) const;

private:
    KeySource key_source_;
};

}  // namespace norvane::config
