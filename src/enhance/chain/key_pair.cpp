#include "src/enhance/chain/key_pair.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "libs/codec/base64.hpp"

namespace norvane::chain {

namespace {

struct PemBlock {
    std::string type;
    std::string bytes;
};

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line break (and the one carriage return before it)
// and with trailing spaces and tabs removed, as the core's PEM reader takes
// it: a second carriage return stays on the line; `rest` moves past the
// line break.
std::string_view take_line(std::string_view& rest) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

// The next block of `data` as the core's PEM reader finds it, moving `data`
// past it: blocks it cannot read are passed over, text around them ignored.
std::optional<PemBlock> next_pem_block(std::string_view& data) {
    std::string_view rest = data;
    for (;;) {
        if (rest.starts_with(kBegin)) {
            rest.remove_prefix(kBegin.size());
        } else if (std::size_t at = rest.find("\n-----BEGIN "); at != std::string_view::npos) {
            rest.remove_prefix(at + 1 + kBegin.size());
        } else {
            return std::nullopt;
        }
        std::string_view type = take_line(rest);
        if (!type.ends_with(kDashes)) continue;
        type.remove_suffix(kDashes.size());
        bool headers = false;
        bool truncated = false;
        for (;;) {
            if (rest.empty()) {
                truncated = true;
                break;
            }
            std::string_view probe = rest;
            std::string_view line = take_line(probe);
            if (line.find(':') == std::string_view::npos) break;
            headers = true;
            rest = probe;
        }
        if (truncated) return std::nullopt;
        std::size_t end_index;
        std::size_t trailer_index;
        if (!headers && rest.starts_with(kEnd.substr(1))) {
            end_index = 0;
            trailer_index = kEnd.size() - 1;
        } else {
            end_index = rest.find(kEnd);
            if (end_index == std::string_view::npos) continue;
            trailer_index = end_index + kEnd.size();
        }
        std::string_view trailer = rest.substr(trailer_index);
        std::size_t trailer_size = type.size() + kDashes.size();
        if (trailer.size() < trailer_size) continue;
        std::string_view after = trailer.substr(trailer_size);
        trailer = trailer.substr(0, trailer_size);
        if (!trailer.starts_with(type) || !trailer.ends_with(kDashes)) continue;
        std::string_view after_line = after;
        if (!take_line(after_line).empty()) continue;
        // Spaces and tabs are dropped; its base64 reader skips line breaks
        // and takes any bits past the last byte.
        std::string packed;
        for (char c : rest.substr(0, end_index))
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') packed += c;
        auto bytes = codec::base64_decode_loose(packed);
        if (!bytes) continue;
        std::string_view left = rest.substr(end_index + kEnd.size() - 1);
        take_line(left);
        data = left;
        return PemBlock{std::string(type), std::move(*bytes)};
    }
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// PKCS #1 RSA, then PKCS #8, then SEC 1 EC, as the core tries them.
KeyPtr parse_private_key(const std::string& der) {
    auto at = [&] { return reinterpret_cast<const unsigned char*>(der.data()); };
    long size = static_cast<long>(der.size());
    const unsigned char* p = at();
    if (KeyPtr key{d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size)}; key && p == at() + size) return key;
    p = at();
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size)) {
        bool whole = p == at() + size;
        KeyPtr key{whole ? EVP_PKCS82PKEY(info) : nullptr};
        PKCS8_PRIV_KEY_INFO_free(info);
        if (key) return key;
    }
    p = at();
    if (KeyPtr key{d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, size)}; key && p == at() + size) return key;
    return nullptr;
}

// The key kinds its TLS library takes: RSA of at least 1024 bits, ECDSA on
// P-224, P-256, P-384 or P-521, Ed25519.
bool is_supported_key(EVP_PKEY* key) {
    switch (EVP_PKEY_base_id(key)) {
        case EVP_PKEY_RSA:
            return EVP_PKEY_bits(key) >= 1024;
        case EVP_PKEY_ED25519:
            return true;
        case EVP_PKEY_EC: {
            char curve[64] = {};
            std::size_t length = 0;
            if (EVP_PKEY_get_group_name(key, curve, sizeof curve, &length) != 1) return false;
            std::string_view name(curve, length);
            return name == "P-224" || name == "P-256" || name == "P-384" || name == "P-521" ||
                   name == "secp224r1" || name == "prime256v1" || name == "secp384r1" || name == "secp521r1";
        }
        default:
            return false;
    }
}

}  // namespace

bool is_inline_key_pair(std::string_view certificate, std::string_view private_key) {
    std::optional<std::string> leaf;
    for (std::string_view rest = certificate;;) {
        auto block = next_pem_block(rest);
        if (!block) break;
        if (block->type == "CERTIFICATE") {
            leaf = std::move(block->bytes);
            break;
        }
    }
    if (!leaf) return false;
    std::optional<std::string> key_der;
    for (std::string_view rest = private_key;;) {
        auto block = next_pem_block(rest);
        if (!block) return false;
        if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
            key_der = std::move(block->bytes);
            break;
        }
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(leaf->data());
    X509Ptr cert{d2i_X509(nullptr, &p, static_cast<long>(leaf->size()))};
    if (!cert || p != reinterpret_cast<const unsigned char*>(leaf->data()) + leaf->size()) return false;
    // Its certificate reader refuses a negative serial number.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    if (serial == nullptr || ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) return false;
    KeyPtr key = parse_private_key(*key_der);
    if (!key || !is_supported_key(key.get())) return false;
    EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
    if (public_key == nullptr || EVP_PKEY_base_id(public_key) != EVP_PKEY_base_id(key.get())) return false;
    return EVP_PKEY_eq(public_key, key.get()) == 1;
}

}  // namespace norvane::chain
