/*
 * Turns YAML nodes into whole YamlValue trees and JSON argument values into optional C++ values,
 * answering a Failure where the shape or type is wrong. The YAML read is recursive: a scalar ends
 * a branch, while a sequence or mapping is entered, its children are read through the same
 * function, and it is left again. Errors travel up unchanged through the recursion. YamlPath::wrap
 * is separate from that and puts a record reader's position in front of a failure's message.
 */
#include "libs/records/yaml_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/values/failure_text.hpp"
#include "libs/values/scalar.hpp"

namespace norvane::config {

using values::YamlNode;
using values::YamlNodeKind;
using values::YamlReader;
using values::YamlValue;

Failure YamlPath::wrap(Failure failure) const {
    if (segments_.empty()) return failure;
    std::string path;
    for (const auto& s : segments_) path += s;
    // Segments carry their own separators, so a leading key brings a dot that has to go: ".items",
    // "[2]", ".uid" becomes "items[2].uid". A path that starts with an index has no dot to drop.
    if (path.front() == '.') path.erase(0, 1);
    std::string message = path + ": " + failure.message();
    // The path joins the outer message and the old cause is attached again, so the chain does not
    // grow by a level.
    if (const Failure* cause = failure.cause()) return Failure(std::move(message), *cause);
    return Failure(std::move(message));
}

bool is_empty_node(YamlReader& r, const YamlNode* node) {
    if (!node) return true;
    // A quoted empty string is not plain, so it counts as a value and not as an empty node.
    return node->is_plain() && r.tag(*node).empty() && r.text(*node).empty();
}

namespace {

Result<YamlValue> scalar_value(YamlReader& r, const YamlNode& n) {
    auto v = values::read_scalar(r.tag(n), r.text(n), n.is_plain());
    // read_scalar knows only the tag and text; the node's position is added here.
    if (!v) return std::unexpected(r.at(n, v.error()));
    return v;
}

std::string describe_key(const YamlValue& key) {
    switch (key.kind()) {
        case values::YamlKind::String:
            return "with key " + values::quote_text(key.as_string());
        case values::YamlKind::Bool:
            return fmt::format("with key {}", key.as_bool());
        case values::YamlKind::UInt:
            return fmt::format("with key {}", key.as_uint());
        case values::YamlKind::Int:
            return fmt::format("with key {}", key.as_int());
        default:
            // Sequences, mappings and other kinds have no short text to quote, so the message
            // names no key.
            return "in YAML map";
    }
}

}  // namespace

Result<YamlValue> yaml_read_yaml_value(YamlReader& r, const YamlNode& node) {
    auto resolved = r.resolve(node);
    if (!resolved) return std::unexpected(resolved.error());
    const YamlNode& n = **resolved;
    if (n.is_scalar()) return scalar_value(r, n);
    // Once enter succeeds, every way out below must call leave exactly once, the error returns
    // included, or the reader's nesting count stays wrong.
    if (auto s = r.enter(n); !s) return std::unexpected(s.error());
    auto kids = r.document().children(n);
    YamlValue out;
    if (n.kind == YamlNodeKind::Sequence) {
        values::YamlSequence items;
        items.reserve(kids.size());
        for (auto i : kids) {
            auto item = yaml_read_yaml_value(r, r.document().node(i));
            if (!item) {
                r.leave();
                return item;
            }
            items.push_back(std::move(*item));
        }
        out = YamlValue(std::move(items));
    } else {
        values::YamlMapping map;
        map.reserve(kids.size() / 2);
        // Children of a mapping alternate key, value: pair 0 is at kids[0] and kids[1], pair 1 at
        // kids[2] and kids[3]. Testing i + 1 keeps the value's index in range.
        for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
            const YamlNode& key_node = r.document().node(kids[i]);
            auto key = yaml_read_yaml_value(r, key_node);
            if (!key) {
                r.leave();
                return key;
            }
            auto value = yaml_read_yaml_value(r, r.document().node(kids[i + 1]));
            if (!value) {
                r.leave();
                return value;
            }
            // Keys are compared as values after reading, not as source text. The check comes after
            // the value's read, so a fault inside a repeated key's value is reported before the
            // repetition.
            if (map.contains(*key)) {
                r.leave();
                return std::unexpected(r.at(key_node, Failure("duplicate entry " + describe_key(*key))));
            }
            map.insert(std::move(*key), std::move(*value));
        }
        out = YamlValue(std::move(map));
    }
    r.leave();
    return out;
}

Result<std::optional<std::string>> json_read_opt_string(const values::JsonValue& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string())
        return std::unexpected(values::invalid_type(values::describe_json_value(v), "a string"));
    return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<bool>> json_read_opt_bool(const values::JsonValue& v) {
    if (v.is_null()) return std::optional<bool>();
    if (!v.is_boolean())
        return std::unexpected(values::invalid_type(values::describe_json_value(v), "a boolean"));
    return std::optional<bool>(v.get<bool>());
}

Result<std::uint64_t> json_read_u64(const values::JsonValue& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A non-negative number may still be stored as signed, for instance when built from an int, so
    // it is accepted here. -1 is an invalid value, while 1.5 or a string falls through to an
    // invalid type.
    if (v.is_number_integer()) {
        if (auto i = v.get<std::int64_t>(); i >= 0) return static_cast<std::uint64_t>(i);
        return std::unexpected(values::invalid_value(values::describe_json_value(v), "u64"));
    }
    return std::unexpected(values::invalid_type(values::describe_json_value(v), "u64"));
}

Result<std::optional<std::uint64_t>> json_read_opt_u64(const values::JsonValue& v) {
    if (v.is_null()) return std::optional<std::uint64_t>();
    auto n = json_read_u64(v);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::uint64_t>(*n);
}

}  // namespace norvane::config
