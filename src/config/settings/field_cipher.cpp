#include "src/config/settings/field_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <span>

#include "src/platform/random.hpp"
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

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond the last code point.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += len;
    }
    return true;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    // Padding may only end the text, one or two characters of its last group.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::size_t data_len = text.size() - pad;
    for (std::size_t i = 0; i < data_len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (base64_digit(c) < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (text.size() % 4 == 1) return fail(fmt::format("Invalid input length: {}", text.size()));
    if (text.size() % 4 != 0 || data_len % 4 == 1) return fail("Invalid padding");

    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(base64_digit(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The bits left over after the last whole byte must be zero, so that each
    // byte string has exactly one encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        auto c = static_cast<unsigned char>(text[data_len - 1]);
        return fail(fmt::format("Invalid last symbol {}, offset {}.", c, data_len - 1));
    }
    return out;
}

FieldCipher::FieldCipher(KeySource key_source) : key_source_(std::move(key_source)) {}

FieldCipher FieldCipher::home_key() {
    return FieldCipher([] { return dirs::load_or_create_encryption_key(); });
}

Result<std::string> FieldCipher::encrypt_data(std::string_view plain) const {
    auto key = fetch_key(key_source_);
    if (!key) return fail(std::move(key.error()));

    std::array<std::uint8_t, kNonceSize> nonce{};
    if (auto s = platform::secure_random_bytes(nonce); !s) return fail(std::move(s.error()));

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
    std::string stored = base64_encode(out);
    return stored;
}

Result<std::string> FieldCipher::decrypt_data(std::string_view stored) const {
    auto key = fetch_key(key_source_);
    if (!key) return fail(std::move(key.error()));

    auto raw = base64_decode(stored);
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
    if (!valid_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("decrypted value is not valid UTF-8");
    }
    return plain;
}

}  // namespace norvane::config
