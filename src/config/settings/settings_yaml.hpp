#pragma once
// The settings document in its file form: YAML text to IPallow and back.
//
// With a cipher (the file road) the three WebDAV values are decrypted on
// reading and encrypted on writing; without one they pass as plain text.

#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "src/config/settings/field_cipher.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::config {

// Reads one settings document. Text without any document (empty, or only
// comments) and a lone "---" read as every field unset. Keys are matched
// exactly; unknown keys are skipped with their values; a repeated key fails.
// Failure texts have the form "<path>: <message> at line L column C"; the
// first failure ends the read and nothing of it is kept.
Result<IPallow> deserialize_pallow_settings_yaml(std::string_view text, const FieldCipher* cipher);

// The document as one YAML mapping, keys in declaration order. Fails only
// when a WebDAV value cannot be encrypted or a text is not UTF-8.
Result<std::string> serialize_pallow_settings_yaml(const IPallow& doc, const FieldCipher* cipher);

}  // namespace norvane::config
