#pragma once
// Minisign signatures over everything taken from an update line: the signed
// line list, the manifest payload and the package itself. Both the prehashed
// ("ED") and the legacy ("Ed") form verify.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::updater {

// Base64 (standard alphabet, canonical padding) after trimming white space at
// both ends; the decoded bytes must be UTF-8 text.
Result<std::string> decode_base64_text(std::string_view text);
// The same without the text requirement (signed payload bytes).
Result<std::string> decode_base64_bytes(std::string_view text);

// The BLAKE2b-512 of the data that a prehashed ("ED") signature signs.
using Prehash = std::array<unsigned char, 64>;

// Verifies `data` with the key and signature texts (each Base64 of a minisign
// document); returns the trusted comment. A prehashed signature uses
// `prehash` when given (the caller hashed `data` already) instead of hashing
// `data` again.
Result<std::string> verify_minisign_signature(std::string_view pubkey_text, std::string_view signature_text,
                                              std::string_view data, const Prehash* prehash = nullptr);

// A package's signature must also name its version in the trusted comment's
// first "version:" field (leading letters v ignored).
Status verify_artifact_signature(std::string_view pubkey_text, std::string_view signature_text,
                                 std::string_view expected_version, std::string_view data,
                                 const Prehash* prehash = nullptr);

// The first tab-separated field of `trusted_comment` that begins with
// "version:", without that prefix.
std::optional<std::string> signed_version_field(std::string_view trusted_comment);

// Removes every leading lower-case letter v.
std::string_view strip_version_prefix(std::string_view version);

}  // namespace norvane::updater
