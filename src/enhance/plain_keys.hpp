#pragma once
// Outside input as the core reads it. The core takes a mapping key for its
// text whatever tag it carries ("!x path" is "path", a "!!binary" key the
// text its base64 holds), and its YAML reader applies merge keys ("<<"). A
// document is normalised once, before any step of the chain looks for a key,
// so that no key is passed over for its tag or for standing under "<<".

#include <cstddef>

#include "libs/values/value.hpp"

namespace norvane::enhance {

// At every depth: a tagged key becomes the key the core reads, and a
// "!!binary" text (key or value) becomes the text it encodes; a key whose
// text cannot be had (bad base64, not UTF-8) is removed with its value. When
// the plain key is present as well, the later entry's value replaces the
// earlier one in its place. Then every merge key, in whatever spelling, lends
// its mapping or list of mappings to the mapping that holds it: keys written
// in the mapping win over merged ones, and earlier merged mappings (and
// earlier merge keys) over later ones. A merge key that merges nothing (its
// value is not a mapping or a list of mappings) is removed. Answers how many
// merge keys were removed so.
std::size_t normalize_keys(values::YamlMapping& m);
std::size_t normalize_keys(values::YamlValue& v);

}  // namespace norvane::enhance
