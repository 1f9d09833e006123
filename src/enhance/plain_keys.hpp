#pragma once
// Outside input as the core reads it. The core takes a mapping key for its
// text whatever tag it carries ("!x path" is "path", a "!!binary" key the
// text its base64 holds), and its YAML reader applies merge keys ("<<"). A
// document is normalised once, before any step of the chain looks for a key,
// so that no key is passed over for its tag or for standing under "<<".

#include <cstddef>
#include <string>
#include <vector>

#include "libs/values/value.hpp"

namespace norvane::enhance {

// The keys normalize_keys removed because the core cannot take them, and
// those keep_core_spellings removed because the core reads another.
struct DroppedKeys {
    // Merge keys whose value is not a mapping or a list of mappings.
    std::size_t merge_keys = 0;
    // Keys that are a sequence or a mapping, as short flow text ("[path]").
    std::vector<std::string> collection_keys;
    // Keys whose text cannot be had, as written ("!!binary /w==": bad
    // base64, or bytes that are no UTF-8 text).
    std::vector<std::string> unreadable_keys;
    // Spellings of a key beside the one the core reads for it, where they
    // stood ("proxy-providers.p.PATH"); see keep_core_spellings.
    std::vector<std::string> other_spellings;

    DroppedKeys& operator+=(DroppedKeys other);
    bool empty() const {
        return merge_keys == 0 && collection_keys.empty() && unreadable_keys.empty() &&
               other_spellings.empty();
    }
    // The names the discarded-keys notice gives them: "<<" for the merge
    // keys, then the others, each once.
    std::vector<std::string> names() const;
};

// At every depth: a tagged key becomes the key the core reads, a
// "!!binary" text (key or value) becomes the text it encodes, a scalar
// value under a tag the core does not know becomes the text the core takes
// for it ("!foo clash" is "clash"), and a sequence or mapping loses its tag,
// which the core does not look at; a key whose
// text cannot be had (bad base64, not UTF-8) is removed with its value, and
// so is a key that is a sequence or a mapping (a strict reader refuses the
// file that holds one). When the plain key is present as well, the later
// entry's value replaces the earlier one in its place. Then every merge key,
// in whatever spelling, lends its mapping or list of mappings to the mapping
// that holds it as a merging reader does (values::lend_merges). A merge key
// that merges nothing (its value is not a mapping or a list of mappings) is
// removed. Answers what was removed so, each key named, and names it in the
// log (escaped): whatever a caller does with the answer, no key goes without
// a word.
DroppedKeys normalize_keys(values::YamlMapping& m);
DroppedKeys normalize_keys(values::YamlValue& v);

}  // namespace norvane::enhance
