#pragma once
// Keys of the mappings the core reads through its field decoder (proxies,
// listeners, proxy and rule providers), found the way that decoder finds
// them: the key spelt exactly as the field first; when there is none, a key
// equal to it but for letter case, as its case folding compares them (the
// Kelvin sign "K" is a "k" to it, the long "ſ" an "s"); for proxies and
// listeners "_" also reads as "-", so "Private_Key" is "private-key". Every
// check on such a mapping looks its keys up here, so that it judges the
// entry the core will use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "libs/values/value.hpp"
#include "src/enhance/plain_keys.hpp"

namespace norvane::enhance {

enum class KeyMatch {
    Exact,          // sections the core reads as plain YAML ("tuic-server")
    AnyCase,        // proxy and rule providers
    AnyCaseDashes,  // proxies and listeners: "_" also reads as "-"
};

// `key` is a spelling the core takes for the field `name` (ASCII) when the
// exact spelling is missing.
bool is_core_spelling(std::string_view key, std::string_view name, KeyMatch match);

// The entry of `m` the core reads for `name`: the key spelt exactly so
// (a tagged key counts as its text), else the first key in document order
// that is a spelling of it. Among several such spellings the core's choice
// would depend on its map order; keep_core_spellings leaves it one.
std::optional<std::size_t> core_key_index(const values::YamlMapping& m, std::string_view name,
                                          KeyMatch match);
const values::YamlValue* core_value(const values::YamlMapping& m, std::string_view name, KeyMatch match);
values::YamlValue* core_value_mut(values::YamlMapping& m, std::string_view name, KeyMatch match);

// The text the core reads from a value: a text under any tag, and for a
// "!!binary" value the bytes its base64 holds. Nothing for any other value.
std::optional<std::string> core_text(const values::YamlValue& v);

// The core's YAML reader sets a boolean field of its sections ("enable" of
// "tuic-server") from it to true: true, and for such a field also "yes",
// "on" or "y" in their spellings, under any tag.
bool core_reads_true(const values::YamlValue& v);

// In every proxy (also a proxy provider's inline ones), listener, proxy
// provider and rule provider of the configuration, each key the checks read
// there keeps the one entry the core reads; its other spellings are removed
// and answered, named by where they stood ("proxy-providers.p.PATH",
// "proxies.1.Private_Key").
DroppedKeys keep_core_spellings(values::YamlMapping& config);

}  // namespace norvane::enhance
