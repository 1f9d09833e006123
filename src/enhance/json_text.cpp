/*
 * Converts YAML values to JSON in two ways: by appending compact text to a caller's string, and by
 * building an nlohmann value. Both walk the value recursively and share the helpers that name
 * mapping keys and tags, so a key gets the same name either way. The first key that can't become a
 * name stops the walk, and its error is passed up through each level.
 */
#include "src/enhance/json_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "libs/codec/json_string.hpp"
#include "libs/values/scalar.hpp"

namespace norvane::enhance {

using values::YamlKind;
using values::YamlMapping;
using values::YamlValue;

namespace {

// Makes the name start with "!" whether or not the stored tag does: "custom" and "!custom" both
// give "!custom".
std::string tag_member_name(const std::string& tag) {
    if (!tag.empty() && tag.front() == '!') return tag;
    return "!" + tag;
}

// Callers must rule out infinity and NaN first, because the library prints those as null.
std::string float_text(double f) {
    return nlohmann::json(f).dump();
}

// Different keys can get one name: the integer 1 and the string "1" both give "1". The text writer
// then emits both members, while the JSON value keeps the later one.
Result<std::string> member_name(const YamlValue& key) {
    switch (key.kind()) {
        case YamlKind::String:
            return key.as_string();
        case YamlKind::Bool:
            return std::string(key.as_bool() ? "true" : "false");
        case YamlKind::UInt:
            return fmt::format("{}", key.as_uint());
        case YamlKind::Int:
            return fmt::format("{}", key.as_int());
        case YamlKind::Float:
            if (!std::isfinite(key.as_float())) return fail("float key must be finite");
            return float_text(key.as_float());
        default:
            return fail("key must be a string");
    }
}

// Declared ahead because mappings and values write each other recursively.
Status write_value(std::string& out, const YamlValue& v);

Status write_mapping(std::string& out, const YamlMapping& m) {
    out += '{';
    bool first = true;
    for (const auto& entry : m) {
        if (!first) out += ',';
        first = false;
        // String keys are appended directly, without the extra copy that member_name would make.
        if (entry.key.is_string()) {
            codec::append_json_string(out, entry.key.as_string());
        } else {
            auto name = member_name(entry.key);
            if (!name) return fail(std::move(name.error()));
            codec::append_json_string(out, *name);
        }
        out += ':';
        // Stops at the first failure and leaves the text written so far in `out`, with its
        // brackets unclosed.
        if (auto s = write_value(out, entry.value); !s) return s;
    }
    out += '}';
    return {};
}

Status write_value(std::string& out, const YamlValue& v) {
    switch (v.kind()) {
        case YamlKind::Null:
            out += "null";
            break;
        case YamlKind::Bool:
            out += v.as_bool() ? "true" : "false";
            break;
        case YamlKind::UInt:
            fmt::format_to(std::back_inserter(out), "{}", v.as_uint());
            break;
        case YamlKind::Int:
            fmt::format_to(std::back_inserter(out), "{}", v.as_int());
            break;
        case YamlKind::Float:
            // JSON has no spelling for infinity or NaN.
            if (std::isfinite(v.as_float())) {
                // Uses the YAML formatter, whereas float keys go through float_text. A whole
                // number keeps its fraction: 1.0 is written as 1.0, not 1.
                out += values::format_yaml_float(v.as_float());
            } else {
                out += "null";
            }
            break;
        case YamlKind::String:
            codec::append_json_string(out, v.as_string());
            break;
        case YamlKind::Sequence: {
            out += '[';
            bool first = true;
            for (const auto& e : v.as_sequence()) {
                if (!first) out += ',';
                first = false;
                if (auto s = write_value(out, e); !s) return s;
            }
            out += ']';
            break;
        }
        case YamlKind::Mapping:
            // Returns directly because write_mapping adds both braces itself.
            return write_mapping(out, v.as_mapping());
        case YamlKind::Tagged:
            out += '{';
            // A tag becomes an object with one member, so `!custom [1]` gives {"!custom":[1]}. The
            // inner value is written by the same function, so nested tags give nested objects.
            codec::append_json_string(out, tag_member_name(v.as_tagged().tag));
            out += ':';
            if (auto s = write_value(out, v.as_tagged().value); !s) return s;
            out += '}';
            break;
    }
    return {};
}

}  // namespace

// Appends and does not clear `out`. After a failure the string holds partial JSON and must not be
// used.
Status write_mapping_json(std::string& out, const YamlMapping& mapping) {
    return write_mapping(out, mapping);
}

Result<nlohmann::json> yaml_to_json_value(const YamlValue& v) {
    switch (v.kind()) {
        case YamlKind::Null:
            return nlohmann::json(nullptr);
        case YamlKind::Bool:
            return nlohmann::json(v.as_bool());
        case YamlKind::UInt:
            return nlohmann::json(v.as_uint());
        case YamlKind::Int:
            return nlohmann::json(v.as_int());
        case YamlKind::Float:
            // Stores a real null instead of a float that would merely print as null.
            if (!std::isfinite(v.as_float())) return nlohmann::json(nullptr);
            return nlohmann::json(v.as_float());
        case YamlKind::String:
            return nlohmann::json(v.as_string());
        case YamlKind::Sequence: {
            auto out = nlohmann::json::array();
            for (const auto& e : v.as_sequence()) {
                auto j = yaml_to_json_value(e);
                // One element that fails makes the whole conversion fail; no partial array is
                // returned.
                if (!j) return j;
                out.push_back(std::move(*j));
            }
            return out;
        }
        case YamlKind::Mapping: {
            auto out = nlohmann::json::object();
            for (const auto& entry : v.as_mapping()) {
                auto name = member_name(entry.key);
                if (!name) return fail(std::move(name.error()));
                auto j = yaml_to_json_value(entry.value);
                if (!j) return j;
                // Indexing creates the member or overwrites it, which is how the later of two
                // equal names wins. The library's default object type keeps members sorted by
                // name, so mapping order is lost here.
                out[*name] = std::move(*j);
            }
            return out;
        }
        case YamlKind::Tagged: {
            auto inner = yaml_to_json_value(v.as_tagged().value);
            if (!inner) return inner;
            auto out = nlohmann::json::object();
            out[tag_member_name(v.as_tagged().tag)] = std::move(*inner);
            return out;
        }
    }
    // Each kind handled above returns by itself, so this covers a value outside those cases.
    return nlohmann::json(nullptr);
}

}  // namespace norvane::enhance
