#include "src/config/settings/field_cipher.hpp"

#include "libs/codec/base64.hpp"
#include "libs/codec/utf8.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <span>

#include "libs/random/random.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::config {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Key bytes that are wiped when they go out of scope.
class KeyBytes {
public:
    explicit KeyBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ~KeyBytes() {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

Result<std::unique_ptr<KeyBytes>> fetch_key(const KeySource& source) {
    auto key = source();
    if (!key) return fail(std::move(key.error()));
    auto owned = std::make_unique<KeyBytes>(std::move(*key));
    if (owned->bytes().size() != kKeySize) return fail("Invalid Length");
    return owned;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The library's last error, or a fixed text when it left none.
std::string openssl_error_text(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

}  // namespace

FieldCipher::FieldCipher(KeySource key_source) : key_source_(std::move(key_source)) {}

FieldCipher FieldCipher::home_key() {
    return FieldCipher([] { return dirs::load_or_create_encryption_key(); });
}

Result<std::string> FieldCipher::encrypt_data(std::string_view plain) const {
    auto key = fetch_key(key_source_);
    if (!key) return fail(std::move(key.error()));

    std::array<std::uint8_t, kNonceSize> nonce{};
    if (auto s = random::secure_random_bytes(nonce); !s) return fail(std::move(s.error()));

    if (plain.size() > static_cast<std::size_t>(INT32_MAX) - kNonceSize - kTagSize) {
        return fail("Encryption failed: input too long");
    }
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    std::copy(nonce.begin(), nonce.end(), bytes);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, (*key)->bytes().data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &len,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                  bytes + kNonceSize + plain.size()) == 1;
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return fail("Encryption failed: " + openssl_error_text("cipher error"));
    }
    std::string stored = codec::base64_encode(out);
    return stored;
}

Result<std::string> FieldCipher::decrypt_data(std::string_view stored) const {
    auto key = fetch_key(key_source_);
    if (!key) return fail(std::move(key.error()));

    auto raw = codec::base64_decode(stored);
    if (!raw) return fail(std::move(raw.error()));
    if (raw->size() < kNonceSize) return fail("Invalid encrypted data");
    if (raw->size() < kNonceSize + kTagSize) return fail("Decryption failed: data shorter than its tag");

    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    std::size_t text_len = raw->size() - kNonceSize - kTagSize;
    std::string plain(text_len, '\0');
    // The tag is handed over as a copy: the library takes a non-const pointer.
    std::array<unsigned char, kTagSize> tag{};
    std::copy(bytes + kNonceSize + text_len, bytes + raw->size(), tag.begin());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool setup = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                 EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                 EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, (*key)->bytes().data(), bytes) == 1 &&
                 EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                   bytes + kNonceSize, static_cast<int>(text_len)) == 1 &&
                 EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    int final_len = 0;
    bool verified =
        setup &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
    ERR_clear_error();
    if (!verified) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("Decryption failed: the data was altered or encrypted with another key");
    }
    if (!codec::is_valid_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("decrypted value is not valid UTF-8");
    }
    return plain;
}

}  // namespace norvane::config
