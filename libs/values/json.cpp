/*
 * Compares, converts, describes, range-checks and writes nlohmann JSON values. Numbers need the
 * most care: number_kind sorts integers by sign and not by storage type, and both
 * json_values_equal and the bounded integer readers build on that. Those readers word their
 * failures with describe_json_value and the found_ helpers.
 */
#include "libs/values/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "libs/values/failure_text.hpp"

namespace norvane::values {

// nlohmann values own their contents, so this copy is deep and independent of the original.
JsonValue json_value_clone_value(const JsonValue& value) {
    return value;
}

namespace {

// The model's number kinds: unsigned for 0 or more, signed below 0, float.
enum class NumberKind { None, Unsigned, Signed, Float };

// nlohmann may hold the same number 5 as number_unsigned when parsed or as number_integer when
// built from an int. Judging by sign gives both the Unsigned kind, so they compare equal and read
// alike.
NumberKind number_kind(const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::value_t::number_unsigned:
            return NumberKind::Unsigned;
        case JsonValue::value_t::number_integer:
            return v.get<std::int64_t>() < 0 ? NumberKind::Signed : NumberKind::Unsigned;
        case JsonValue::value_t::number_float:
            return NumberKind::Float;
        default:
            return NumberKind::None;
    }
}

// Meant for values of kind Unsigned: a negative number would wrap to a huge one in the cast.
std::uint64_t as_unsigned(const JsonValue& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
}

}  // namespace

// Stricter than operator== on numbers: 1 and 1.0 are of different kinds and so unequal. A number
// against a non-number also ends at the kind check, since one side is None.
bool json_values_equal(const JsonValue& a, const JsonValue& b) {
    NumberKind ka = number_kind(a);
    NumberKind kb = number_kind(b);
    if (ka != NumberKind::None || kb != NumberKind::None) {
        if (ka != kb) return false;
        switch (ka) {
            case NumberKind::Unsigned:
                return as_unsigned(a) == as_unsigned(b);
            case NumberKind::Signed:
                return a.get<std::int64_t>() == b.get<std::int64_t>();
            default: {
                double x = a.get<double>();
                double y = b.get<double>();
                // NaN is not equal to itself under ==, so without the second test a value holding
                // NaN would differ from its own copy.
                return x == y || (std::isnan(x) && std::isnan(y));
            }
        }
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case JsonValue::value_t::array: {
            const auto& x = a.get_ref<const JsonValue::array_t&>();
            const auto& y = b.get_ref<const JsonValue::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!json_values_equal(x[i], y[i])) return false;
            }
            return true;
        }
        case JsonValue::value_t::object: {
            const auto& x = a.get_ref<const JsonValue::object_t&>();
            const auto& y = b.get_ref<const JsonValue::object_t&>();
            if (x.size() != y.size()) return false;
            // Both objects must iterate their keys in the same order, as nlohmann's sorted objects
            // do. The size check above keeps j from running past its end.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !json_values_equal(i->second, j->second)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

// Recurses through arrays and objects, whose keys become YAML strings. A discarded value turns
// into null, and binary data into a sequence with one unsigned number per byte.
YamlValue json_value_to_yaml_value(const JsonValue& value) {
    switch (value.type()) {
        case JsonValue::value_t::null:
        case JsonValue::value_t::discarded:
            return YamlValue();
        case JsonValue::value_t::boolean:
            return YamlValue(value.get<bool>());
        case JsonValue::value_t::number_unsigned:
            return YamlValue(value.get<std::uint64_t>());
        case JsonValue::value_t::number_integer:
            return YamlValue(value.get<std::int64_t>());
        case JsonValue::value_t::number_float:
            return YamlValue(value.get<double>());
        case JsonValue::value_t::string:
            return YamlValue(value.get_ref<const std::string&>());
        case JsonValue::value_t::array: {
            YamlSequence seq;
            seq.reserve(value.size());
            for (const auto& e : value) seq.push_back(json_value_to_yaml_value(e));
            return YamlValue(std::move(seq));
        }
        case JsonValue::value_t::object: {
            YamlMapping map;
            map.reserve(value.size());
            for (const auto& [k, v] : value.items()) map.insert(YamlValue(k), json_value_to_yaml_value(v));
            return YamlValue(std::move(map));
        }
        case JsonValue::value_t::binary: {
            YamlSequence seq;
            for (auto b : value.get_binary()) seq.emplace_back(static_cast<std::uint64_t>(b));
            return YamlValue(std::move(seq));
        }
    }
    return YamlValue();
}

// Strings go through found_string_prefix, so a long one does not fill the message, and collections
// give just their kind.
std::string describe_json_value(const JsonValue& value) {
    switch (value.type()) {
        case JsonValue::value_t::null:
        case JsonValue::value_t::discarded:
            return "null";
        case JsonValue::value_t::boolean:
            return found_bool(value.get<bool>());
        case JsonValue::value_t::number_unsigned:
            return found_unsigned(value.get<std::uint64_t>());
        case JsonValue::value_t::number_integer:
            return found_signed(value.get<std::int64_t>());
        case JsonValue::value_t::number_float:
            return found_float(value.get<double>());
        case JsonValue::value_t::string:
            return found_string_prefix(value.get_ref<const std::string&>());
        case JsonValue::value_t::array:
        case JsonValue::value_t::binary:
            return "sequence";
        case JsonValue::value_t::object:
            return "map";
    }
    return "value";
}

namespace {

// With Int as u16, 70000 exceeds 65535 and is an invalid value, and so is -1. A float is an
// invalid type even when it is whole, such as 80.0, since no conversion is tried.
template <class Int>
Result<Int> read_bounded(const JsonValue& value, std::string_view name) {
    switch (number_kind(value)) {
        case NumberKind::Unsigned: {
            std::uint64_t u = as_unsigned(value);
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(u);
            return fail(invalid_value(found_unsigned(u), name));
        }
        case NumberKind::Signed: {
            std::int64_t i = value.get<std::int64_t>();
            if (std::numeric_limits<Int>::is_signed &&
                i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
                return static_cast<Int>(i);
            }
            return fail(invalid_value(found_signed(i), name));
        }
        case NumberKind::Float:
            return fail(invalid_type(found_float(value.get<double>()), name));
        case NumberKind::None:
            break;
    }
    return fail(invalid_type(describe_json_value(value), name));
}

}  // namespace

Result<std::int32_t> json_value_read_i32(const JsonValue& value) {
    return read_bounded<std::int32_t>(value, "i32");
}

Result<std::uint16_t> json_value_read_u16(const JsonValue& value) {
    return read_bounded<std::uint16_t>(value, "u16");
}

void write_json_value(std::string& out, const JsonValue& value) {
    // -1 writes compact text on one line and false leaves non-ASCII characters as UTF-8. The
    // replace handler puts U+FFFD for invalid UTF-8, where the default handler would throw.
    out += value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

// Has to use the same dump settings as write_json_value, so that appended and returned text agree.
std::string json_value_to_text(const JsonValue& value) {
    return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace norvane::values
