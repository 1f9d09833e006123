#pragma once
// The core reads a mapping key as its text whatever tag it carries: "!x path"
// is "path", and a "!!binary" key is the text its base64 holds. Tagged keys of
// outside input are turned into those plain keys before any step of the chain
// looks for a key, so that none is passed over for its tag.

#include "libs/values/value.hpp"

namespace norvane::enhance {

// At every depth: a tagged key becomes the key the core reads, and a
// "!!binary" text (key or value) becomes the text it encodes. A key whose
// text cannot be had (bad base64, not UTF-8) is removed with its value. When
// the plain key is present as well, the later entry's value replaces the
// earlier one in its place.
void untag_keys(values::YamlMapping& m);
void untag_keys(values::YamlValue& v);

}  // namespace norvane::enhance
