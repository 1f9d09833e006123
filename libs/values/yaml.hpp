#pragma once
// Reading YAML text into values and writing values as YAML text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"

namespace norvane::values {

// Bounds of one read. Nesting counts every sequence and mapping entered (the
// outer one is level 1); the alias budget fails a read once the events that
// aliases replay exceed `alias_factor` times the events read so far, or
// `max_alias_events` in all, or once the texts and tags they replay exceed
// `max_alias_bytes`; an anchor's own copy of its node counts as one replay.
// Each replayed event is a copy held in memory: the
// absolute bounds, about what the largest real subscription holds, keep a
// large document's aliases, or a long text's, from multiplying it into
// gigabytes.
struct YamlReadLimits {
    int max_depth = 128;
    std::size_t alias_factor = 100;
    std::size_t max_alias_events = 2'000'000;
    std::size_t max_alias_bytes = 64 * 1024 * 1024;
};

// Reads exactly one YAML document (an empty text reads as null). Plain scalars
// resolve by the core schema (null, booleans, integers, floats, else text);
// quoted and block scalars are text; core tags ("!!str", "!!int", ...) force
// their type; any other tag gives a tagged value, a scalar under it the text
// as written (read_scalar). A key repeated in one mapping fails, and so does
// a tag inside a flow collection directly followed by ",", "[" or "]": the
// core's reader takes those into the tag, so the document reads two ways
// (every reader here refuses it). Failure texts end with " at line L
// column C".
Result<YamlValue> parse_yaml_value(std::string_view text, const YamlReadLimits& limits = {});

// Checks that the text is exactly one YAML document whose root is a mapping
// and gives the mapping's scalar keys in order, without building its values
// (for large documents that only need a look at their top level). A scalar
// key repeated at the top level, nesting beyond the depth bound and a tag
// the core's reader ends elsewhere fail as they do in `parse_yaml_value`, at
// the same place. A root of another kind fails with "invalid type: expected
// a mapping".
Result<std::vector<std::string>> yaml_top_level_keys(std::string_view text,
                                                     const YamlReadLimits& limits = {});

// Fails, as every reader here does, where the text holds a tag the core's
// reader ends elsewhere (see parse_yaml_value); succeeds otherwise, also for
// a text that fails to parse for another reason or nests beyond the depth
// bound (its reader says why), stopping there. For documents carried along
// without being read.
Status check_tags_read_one_way(std::string_view text, const YamlReadLimits& limits = {});

// The key a reader that ignores key tags takes a mapping key for: a tagged
// key is its inner value, a "!!binary" key the UTF-8 text its base64 holds
// as the core decodes it (codec::base64_decode_loose). Nothing when that
// text cannot be had (bad base64, not UTF-8).
std::optional<YamlValue> plain_key(const YamlValue& key);

// A merge key in any spelling: its plain key is the text "<<".
bool is_merge_key(const YamlValue& key);

// Resolves merge keys in place, everywhere in the value, as a merging reader
// does (see lend_merges): a mapping's inner mappings first, so that a mapping
// is lent with its own merge keys resolved; then what its merge keys carry is
// lent to it and the merge keys are removed. A plain "<<" whose value is
// neither a mapping nor a list of mappings fails; a merge key in another
// spelling whose value merges nothing stays as it is.
Status apply_merge_keys(YamlValue& value);

// Whether a merge key's value can be lent: a mapping or a list of mappings
// (tags looked through).
bool is_mergeable(const YamlValue& merged);

// Lends what one mapping's merge keys carry (`merged`: their values in
// written order, each mergeable, with merge keys inside resolved already) to
// its other entries (`target`): keys written in the mapping win, then later
// merge keys over earlier ones, and of one merge key's list the earlier
// mappings over later ones. Keys are compared by their plain keys, so "!x a"
// lent to a mapping that holds "a" is passed over, and of a lent mapping that
// holds one key in two spellings ("a" and "!x a") the later entry is lent, in
// the earlier one's place. Lent entries follow the written ones.
void lend_merges(YamlMapping& target, std::vector<YamlValue> merged);

// Lends one merge key's value to `target` as lend_merges does, without
// resolving merge keys inside it. False, with `target` unchanged, when the
// value is neither a mapping nor a sequence of mappings.
bool lend_merged_entries(YamlMapping& target, YamlValue&& merged);

// Writes a value as one YAML document: block style, sequences level with
// their key, no line width limit, non-ASCII text as is, ending with a line
// feed. An untagged string is plain only where the core's reader gives it
// back as the same string (may_write_plain), or where it was read from plain
// text that it stands for unchanged; a tagged one wherever the syntax allows.
// Multi-line text is a literal block when that reads back exactly, else
// double-quoted.
// Fails only for text that is not UTF-8.
Result<std::string> write_yaml_value(const YamlValue& value);
Result<std::string> write_yaml_mapping(const YamlMapping& mapping);

}  // namespace norvane::values
