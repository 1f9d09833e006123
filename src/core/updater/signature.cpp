/*
 * Checks minisign signatures with libsodium and hands out the trusted comment only after both
 * signatures in the document have matched. Key and signature texts go through the same steps:
 * Base64 to text, text to lines, lines to fixed-size fields, which verify() then compares and
 * checks. verify_artifact_signature adds one more condition for packages, that the version named
 * in the signed comment is the expected one. Failures travel back as error values with context
 * added on the way.
 */
#include "src/core/updater/signature.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/codec/ascii.hpp"
#include "libs/codec/base64.hpp"
#include "libs/codec/utf8.hpp"

namespace norvane::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

void ensure_sodium() {
    static std::once_flag once;
    // libsodium must be initialised before its other functions are used. The flag runs this once
    // per process, and threads that arrive meanwhile wait until it is done.
    std::call_once(once, [] { (void)sodium_init(); });
}

// The views point into `text`, which must outlive them. A final line break adds no empty line:
// "a\r\nb\n" gives "a" and "b", while an empty line in the middle is kept and counts as a line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// One decoded signature document. `signature` covers the data or its digest; `global_signature`
// covers `signature` followed by `trusted_comment`, which ties the comment to this one signature.
struct Signature {
    bool prehashed = false;
    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

Result<PublicKey> read_public_key(std::string_view document) {
    auto lines = split_lines(document);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
        return fail("invalid minisign public key: expected an untrusted comment and a key line");
    auto raw = codec::base64_decode(codec::trim_unicode_space(lines[1]));
    if (!raw) return fail(std::move(raw.error()).context("invalid minisign public key"));
    // The decoded key line is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. The
    // exact size check is what keeps the two copies below within the buffer.
    if (raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
        return fail("invalid minisign public key: unsupported key format");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
    return key;
}

Result<Signature> read_signature(std::string_view document) {
    auto lines = split_lines(document);
    // Lines after the fourth are ignored. The size is tested first, so that lines[2] and lines[3]
    // exist when they are read.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return fail("invalid minisign signature: expected four lines with the comments in place");
    auto raw = codec::base64_decode(codec::trim_unicode_space(lines[1]));
    if (!raw) return fail(std::move(raw.error()).context("invalid minisign signature"));
    // 2 bytes of algorithm, 8 of key id and 64 of signature: 74 in all.
    if (raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
        return fail("invalid minisign signature: wrong signature length");
    Signature sig;
    std::string_view alg = std::string_view(*raw).substr(0, 2);
    // The two forms differ only in the case of the second letter, so this comparison must stay
    // case-sensitive.
    if (alg == "ED") {
        sig.prehashed = true;
    } else if (alg != "Ed") {
        return fail("invalid minisign signature: unsupported signature algorithm");
    }
    std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
    // Not trimmed, unlike the Base64 lines: the global signature covers the exact bytes of the
    // comment, and removing a trailing space would make it fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = codec::base64_decode(codec::trim_unicode_space(lines[3]));
    if (!global) return fail(std::move(global.error()).context("invalid minisign global signature"));
    if (global->size() != crypto_sign_BYTES) return fail("invalid minisign global signature: wrong length");
    std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
    return sig;
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view data, const Prehash* prehash) {
    // The key id only tells which key was used and proves nothing; checking it first gives a
    // clearer error than a failed signature.
    if (sig.key_id != key.key_id) return fail("the signature was made with another key");
    bool ok = false;
    if (sig.prehashed) {
        static_assert(std::tuple_size_v<Prehash> == crypto_generichash_BYTES_MAX);
        Prehash digest{};
        if (prehash) {
            // `data` is not looked at in this branch, so the caller must have computed the digest
            // over the very bytes it goes on to use.
            digest = *prehash;
        } else {
            crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size(), nullptr, 0);
        }
        ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                         key.key.data()) == 0;
    } else {
        // The legacy form signs the data itself. A given `prehash` is ignored here, so `data` must
        // hold the complete content even when the caller has hashed it.
        ok = crypto_sign_verify_detached(sig.signature.data(),
                                         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         key.key.data()) == 0;
    }
    if (!ok) return fail("the signature does not match the data");
    // The signed message is the 64 raw signature bytes directly followed by the comment text
    // without its prefix.
    std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global_message += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0)
        return fail("the trusted comment's signature does not match");
    return {};
}

}  // namespace

Result<std::string> decode_base64_bytes(std::string_view text) {
    return codec::base64_decode(codec::trim_unicode_space(text));
}

Result<std::string> decode_base64_text(std::string_view text) {
    auto bytes = decode_base64_bytes(text);
    if (!bytes) return bytes;
    if (!codec::is_valid_utf8(*bytes)) return fail("decoded Base64 text is not valid UTF-8");
    return bytes;
}

Result<std::string> verify_minisign_signature(std::string_view pubkey_text, std::string_view signature_text,
                                              std::string_view data, const Prehash* prehash) {
    ensure_sodium();
    auto key_doc = decode_base64_text(pubkey_text);
    if (!key_doc) return fail(std::move(key_doc.error()));
    auto key = read_public_key(*key_doc);
    if (!key) return fail(std::move(key.error()));
    auto sig_doc = decode_base64_text(signature_text);
    if (!sig_doc) return fail(std::move(sig_doc.error()));
    auto sig = read_signature(*sig_doc);
    if (!sig) return fail(std::move(sig.error()));
    if (auto ok = verify(*key, *sig, data, prehash); !ok)
        return fail(std::move(ok.error()).context("signature mismatch"));
    // Reached only after both checks, so a caller can rely on the comment as much as on the data.
    return std::move(sig->trusted_comment);
}

std::optional<std::string> signed_version_field(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    while (true) {
        auto tab = trusted_comment.find('\t');
        // Without a further tab, `tab` is npos and the field is the whole rest. In
        // "timestamp:1\tversion:v2.6.0" the first round sees "timestamp:1" and the second returns
        // "v2.6.0".
        std::string_view field = trusted_comment.substr(0, tab);
        if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
        if (tab == std::string_view::npos) return std::nullopt;
        trusted_comment.remove_prefix(tab + 1);
    }
}

std::string_view strip_version_prefix(std::string_view version) {
    while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    return version;
}

Status verify_artifact_signature(std::string_view pubkey_text, std::string_view signature_text,
                                 std::string_view expected_version, std::string_view data,
                                 const Prehash* prehash) {
    auto comment = verify_minisign_signature(pubkey_text, signature_text, data, prehash);
    if (!comment) return fail(std::move(comment.error()));
    auto signed_version = signed_version_field(*comment);
    if (!signed_version) return fail("artifact signature carries no version");
    // Only the signed side loses its leading v: a signed "v2.6.0" matches an expected "2.6.0", but
    // an expected "v2.6.0" matches nothing. Callers pass the version without it.
    if (strip_version_prefix(*signed_version) != expected_version)
        return fail("signed for v" + *signed_version);
    return {};
}

}  // namespace norvane::updater
