#pragma once
// Shared pieces of the YAML and JSON readers of the profile records: the
// path of a failing value in the document ("items[2].option.merge"), the
// empty-node test, a node read as a whole YAML value, and the reads of
// command-argument JSON values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/controller/model/profile_keys.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"
#include "libs/values/value.hpp"
#include "libs/values/yaml_node.hpp"

namespace norvane::config {

// Where a reader stands in the document, for failure texts.
class YamlPath {
public:
    void push_key(std::string_view key) { segments_.push_back("." + std::string(key)); }
    void push_index(std::size_t index) { segments_.push_back("[" + std::to_string(index) + "]"); }
    void pop() { segments_.pop_back(); }
    // "items[0].uid: <message>"; the failure unchanged at the document's root.
    Failure wrap(Failure failure) const;

private:
    std::vector<std::string> segments_;
};

// Stores a value read by a reader of the value model, adding the path on failure.
template <class T, class U>
Status store(Result<U>&& v, T& out, const YamlPath& path) {
    if (!v) return std::unexpected(path.wrap(std::move(v.error())));
    out = std::move(*v);
    return {};
}

// The entries of a record mapping: keys matched exactly (a key that is not a
// scalar fails expecting "field identifier"), the value of a key that names
// no field skipped whatever its shape, a repeated field refused with
// "duplicate field". read(index, value node) reads a named field. The
// mapping's unit of the nesting budget is held meanwhile.
template <class Read>
Status visit_record(values::YamlReader& r, const values::YamlNode& mapping,
                    std::span<const std::string_view> keys, YamlPath& path, Read&& read) {
    auto entries = r.enter_mapping(mapping, "a map");
    if (!entries) return std::unexpected(path.wrap(entries.error()));
    std::uint64_t seen = 0;
    Status status;
    for (const auto& entry : *entries) {
        auto index = controller::match_yaml_field_key(r, *entry.key, keys);
        if (!index) {
            status = std::unexpected(path.wrap(index.error()));
            break;
        }
        if (!*index) {
            if (status = r.skip(*entry.value); !status) {
                status = std::unexpected(path.wrap(status.error()));
                break;
            }
            continue;
        }
        std::uint64_t bit = std::uint64_t{1} << **index;
        if (seen & bit) {
            status = std::unexpected(path.wrap(r.at(*entry.key, values::duplicate_field(keys[**index]))));
            break;
        }
        seen |= bit;
        path.push_key(keys[**index]);
        status = read(**index, entry.value);
        path.pop();
        if (!status) break;
    }
    r.leave();
    return status;
}

// No node, or a plain untagged scalar with empty text (nothing after the
// colon or dash).
bool is_empty_node(values::YamlReader& reader, const values::YamlNode* node);

// Any node as a YAML value: plain scalars by the core schema, quoted and
// block scalars as text, core tags forcing their type, other tags kept;
// sequences and mappings whole, in document order. A key repeated in one
// mapping fails.
Result<values::YamlValue> yaml_read_yaml_value(values::YamlReader& reader, const values::YamlNode& node);

// Field reads from a command argument's JSON value (failure texts without
// position): null gives unset; otherwise the value must be of the type.
Result<std::optional<std::string>> json_read_opt_string(const values::JsonValue& value);
Result<std::optional<bool>> json_read_opt_bool(const values::JsonValue& value);
Result<std::optional<std::uint64_t>> json_read_opt_u64(const values::JsonValue& value);
Result<std::uint64_t> json_read_u64(const values::JsonValue& value);

}  // namespace norvane::config
