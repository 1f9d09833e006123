// Reading the settings patch payload and its nested records from JSON values.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"
#include "src/config/settings/pallow_fields.hpp"
#include "src/config/settings/settings_json.hpp"

namespace norvane::config {

namespace {

using detail::FieldInfo;
using detail::FieldKind;
using json = nlohmann::json;

// The expectation given when an array is too long, as in "invalid length 70, expected fewer
// elements in array".
constexpr std::string_view kFewerElements = "fewer elements in array";

// The description of the found value may quote its content, so WebDAV values go through
// `read_secret` instead.
std::unexpected<Failure> invalid_type(const json& v, std::string_view expected) {
    return std::unexpected(values::invalid_type(values::describe_json_value(v), expected));
}

// Integers whatever kind the value was built with: a JSON text gives the
// unsigned kind for 0 and above, but a value built in code may not.
std::optional<std::uint64_t> as_unsigned(const json& v) {
    // A floating point number gives no value here even when it is whole, so 5.0 is not taken as 5.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// The complement of `as_unsigned`. `is_number_integer` is true for the unsigned kind too, so that
// kind is ruled out first: read as signed, a value above the int64 range could come out negative.
std::optional<std::int64_t> as_negative(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
        return v.get<std::int64_t>();
    return std::nullopt;
}

// Null is a success with no value, so a caller can tell "unset" from a wrong kind, which is a
// failure. The other optional readers here follow the same rule.
Result<std::optional<std::string>> read_text(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    return invalid_type(v, "a string");
}

// A WebDAV value: a plain text on this road. A wrong kind is named without its
// content, since it may be the secret itself.
Result<std::optional<std::string>> read_secret(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    // `is_number` is true for floating point as well, so that kind is tested first. Null and text
    // have already returned, which leaves objects for the last branch.
    std::string_view kind = v.is_boolean()        ? "boolean"
                            : v.is_number_float() ? "floating point"
                            : v.is_number()       ? "integer"
                            : v.is_array()        ? "sequence"
                                                  : "map";
    return std::unexpected(values::invalid_type(kind, "a string"));
}

// Nothing is converted: 1 and "true" both fail as an invalid type.
Result<std::optional<bool>> read_bool(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_boolean()) return v.get<bool>();
    return invalid_type(v, "a boolean");
}

// Unsigned integers up to `max`: a negative or too large integer is an
// invalid value, anything else an invalid type.
Result<std::optional<std::uint64_t>> read_unsigned(const json& v, std::uint64_t max, std::string_view name) {
    if (v.is_null()) return std::nullopt;
    if (auto u = as_unsigned(v)) {
        // With a `max` of 255, 255 is returned and 256 fails as an invalid value.
        if (*u <= max) return *u;
        return std::unexpected(values::invalid_value(values::found_unsigned(*u), name));
    }
    // Reached by -1, which is an integer but out of range; 1.5 or a text falls through to the
    // invalid type below.
    if (auto i = as_negative(v))
        return std::unexpected(values::invalid_value(values::found_signed(*i), name));
    return invalid_type(v, name);
}

// Needs both integer paths, because each side has its own limit: 32767 and -32768 pass, while
// 32768 and -32769 fail as invalid values.
Result<std::optional<std::int16_t>> read_i16(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (auto u = as_unsigned(v)) {
        if (*u <= 32767) return static_cast<std::int16_t>(*u);
        return std::unexpected(values::invalid_value(values::found_unsigned(*u), "i16"));
    }
    if (auto i = as_negative(v)) {
        if (*i >= -32768) return static_cast<std::int16_t>(*i);
        return std::unexpected(values::invalid_value(values::found_signed(*i), "i16"));
    }
    return invalid_type(v, "i16");
}

// Adds the null case to a reader that takes a plain value, so `read` is not called with null. The
// cast checks no range: `read` must already return a number that fits T.
template <class T, class F>
Result<std::optional<T>> read_opt_with(const json& v, F read) {
    if (v.is_null()) return std::nullopt;
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
}

// Null leaves the list unset, while an empty array gives a list that is set and empty. Null inside
// the list is not accepted: ["a", null] fails on its second item.
Result<std::optional<std::vector<std::string>>> read_text_list(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return invalid_type(item, "a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// A record of optional texts, as an object by key or an array by position.
template <class Rec, std::size_t N>
Result<Rec> read_text_record(
    const json& v, std::string_view expected,
    const std::array<std::pair<std::string_view, std::optional<std::string> Rec::*>, N>& fields) {
    // Starts with its texts unset, so a key not named or a position not reached stays that way.
    Rec rec;
    if (v.is_object()) {
        // In key order, like every object of the command bridge.
        for (const auto& [key, value] : v.items()) {
            // Ends at N when no field has this key, and the entry is then skipped without a look
            // at its value.
            std::size_t f = 0;
            while (f < N && fields[f].first != key) ++f;
            if (f == N) continue;
            auto text = read_text(value);
            if (!text) return std::unexpected(std::move(text.error()));
            rec.*(fields[f].second) = std::move(*text);
        }
        return rec;
    }
    if (v.is_array()) {
        // A short array is accepted: with two fields, ["x"] sets the first and leaves the second
        // unset.
        for (std::size_t i = 0; i < N && i < v.size(); ++i) {
            auto text = read_text(v[i]);
            if (!text) return std::unexpected(std::move(text.error()));
            rec.*(fields[i].second) = std::move(*text);
        }
        // Checked after the elements, so an array that is too long and also holds a wrong kind
        // reports the wrong kind.
        if (v.size() > N) return std::unexpected(values::invalid_length(v.size(), kFewerElements));
        return rec;
    }
    return invalid_type(v, expected);
}

// `enabled` is required and `confirmation` may be absent or null, in both forms. Null for the
// whole record fails, unlike for the optional records.
Result<ProfileDnsSettings> read_dns_settings(const json& v) {
    constexpr std::string_view kTwoElements = "struct ProfileDnsSettings with 2 elements";
    ProfileDnsSettings out;
    if (v.is_object()) {
        // Members come in key order: "confirmation" before "enabled".
        auto conf = v.find("confirmation");
        // Read first so that the failure follows key order: {"confirmation": 5} reports the wrong
        // type of 5, not the missing "enabled".
        if (conf != v.end()) {
            auto text = read_text(*conf);
            if (!text) return std::unexpected(std::move(text.error()));
            out.confirmation = std::move(*text);
        }
        auto enabled = v.find("enabled");
        if (enabled == v.end()) return std::unexpected(values::missing_field("enabled"));
        if (!enabled->is_boolean()) return invalid_type(*enabled, "a boolean");
        out.enabled = enabled->get<bool>();
        return out;
    }
    if (v.is_array()) {
        // Only the empty array is too short. [true] is enough and leaves the confirmation unset,
        // even though the failure text speaks of two elements.
        if (v.empty()) return std::unexpected(values::invalid_length(0, kTwoElements));
        if (!v[0].is_boolean()) return invalid_type(v[0], "a boolean");
        out.enabled = v[0].get<bool>();
        if (v.size() > 1) {
            auto text = read_text(v[1]);
            if (!text) return std::unexpected(std::move(text.error()));
            out.confirmation = std::move(*text);
        }
        // [true, "x", 1] gets this far and fails with length 3.
        if (v.size() > 2) return std::unexpected(values::invalid_length(v.size(), kFewerElements));
        return out;
    }
    return invalid_type(v, "struct ProfileDnsSettings");
}

// Selects the pointer by its exact type, std::optional included, so T has to agree with the type
// the field table holds for this field.
template <class T>
T IPallow::*member_of(const FieldInfo& field) {
    return std::get<T IPallow::*>(field.member);
}

// On failure the slot keeps its old value. A null payload arrives here as a successful empty
// optional and leaves the slot unset.
template <class T>
Status store(T& slot, Result<T>&& v) {
    if (!v) return std::unexpected(std::move(v.error()));
    slot = std::move(*v);
    return {};
}

// Reads one value into the member its table entry points to. The kind picks both the reader and
// the member type, so a new kind needs both to match its entries in the table. Object and array
// payloads share this step and differ only in how they find the entry.
Status read_field(IPallow& doc, const FieldInfo& field, const json& v) {
    using Text = std::optional<std::string>;
    using U64 = std::optional<std::uint64_t>;
    constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
    switch (field.kind) {
        case FieldKind::Text:
            return store(doc.*member_of<Text>(field), read_text(v));
        // Stored like any text, but read by the reader that does not quote a wrong value in its
        // failure.
        case FieldKind::Secret:
            return store(doc.*member_of<Text>(field), read_secret(v));
        case FieldKind::Bool:
            return store(doc.*member_of<std::optional<bool>>(field), read_bool(v));
        case FieldKind::U64:
            return store(doc.*member_of<U64>(field), read_unsigned(v, kMax64, "u64"));
        // Same storage and range as U64; only the type name in the failure text differs.
        case FieldKind::Usize:
            return store(doc.*member_of<U64>(field), read_unsigned(v, kMax64, detail::kUsizeName));
        case FieldKind::U16:
            return store(doc.*member_of<std::optional<std::uint16_t>>(field),
                         read_opt_with<std::uint16_t>(v, values::json_value_read_u16));
        case FieldKind::I16:
            return store(doc.*member_of<std::optional<std::int16_t>>(field), read_i16(v));
        case FieldKind::I32:
            return store(doc.*member_of<std::optional<std::int32_t>>(field),
                         read_opt_with<std::int32_t>(v, values::json_value_read_i32));
        case FieldKind::U8: {
            // Does not go through `store`, which needs reader and slot to have the same type: the
            // reader gives an optional of 64 bits and the slot holds 8.
            auto u = read_unsigned(v, 255, "u8");
            if (!u) return std::unexpected(std::move(u.error()));
            auto& slot = doc.*member_of<std::optional<std::uint8_t>>(field);
            // The outer result is known to hold a value, so `*u` is the optional inside it. The
            // cast loses nothing, as the reader has already refused anything above 255.
            slot = *u ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(**u)) : std::nullopt;
            return {};
        }
        case FieldKind::TextList:
            return store(doc.*member_of<std::optional<std::vector<std::string>>>(field), read_text_list(v));
        case FieldKind::Theme:
            return store(doc.*member_of<std::optional<IPallowTheme>>(field), visit_pallow_theme_json(v));
        case FieldKind::TestList:
            return store(doc.*member_of<std::optional<std::vector<IPallowTestItem>>>(field),
                         visit_pallow_test_items_json(v));
        case FieldKind::Json:
            // Takes a value of any kind and cannot fail. Null becomes "unset" rather than a stored
            // JSON null.
            doc.*member_of<OptionalJson>(field) = v.is_null() ? OptionalJson() : OptionalJson(v);
            return {};
        case FieldKind::DnsMap:
            // The one kind for which null is a failure: its member is a plain map, not an
            // optional. In the array form, too, this position must hold an object once the array
            // reaches it.
            return store(doc.*member_of<ProfileDnsSettingsMap>(field), visit_profile_dns_settings_json(v));
    }
    return {};
}

}  // namespace

// Null means no theme, while {} gives a theme that is present with its texts unset.
Result<std::optional<IPallowTheme>> visit_pallow_theme_json(const json& value) {
    if (value.is_null()) return std::nullopt;
    auto rec = read_text_record<IPallowTheme>(value, "struct IPallowTheme", detail::kThemeFields);
    if (!rec) return std::unexpected(std::move(rec.error()));
    return std::move(*rec);
}

// Only the list as a whole may be null. A null item fails, since a record must be an object or an
// array, and one bad item fails the entire list.
Result<std::optional<std::vector<IPallowTestItem>>> visit_pallow_test_items_json(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<IPallowTestItem> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        auto rec = read_text_record<IPallowTestItem>(item, "struct IPallowTestItem", detail::kTestItemFields);
        if (!rec) return std::unexpected(std::move(rec.error()));
        out.push_back(std::move(*rec));
    }
    return out;
}

// An empty object gives an empty map. The first bad entry in key order ends the reading, and the
// entries already collected are dropped with it.
Result<ProfileDnsSettingsMap> visit_profile_dns_settings_json(const json& value) {
    if (!value.is_object()) return invalid_type(value, "a map");
    ProfileDnsSettingsMap out;
    for (const auto& [uid, entry] : value.items()) {
        auto settings = read_dns_settings(entry);
        if (!settings) return std::unexpected(std::move(settings.error()));
        out.insert_or_assign(uid, std::move(*settings));
    }
    return out;
}

Result<ToggleableProxyPort> visit_toggleable_proxy_port_json(const json& value) {
    constexpr std::string_view kTwoElements = "struct ToggleableProxyPort with 2 elements";
    auto read_port = [](const json& v) -> Result<std::uint16_t> {
        // Must come before `read_unsigned`, which reports null as a success without a value; the
        // double dereference below would then read an empty optional.
        if (v.is_null()) return invalid_type(v, "u16");
        auto port = read_unsigned(v, 65535, "u16");
        if (!port) return std::unexpected(std::move(port.error()));
        return static_cast<std::uint16_t>(**port);
    };
    ToggleableProxyPort out;
    if (value.is_object()) {
        // Presence is tracked apart from the values, because the defaults in `out` cannot show
        // whether a key was given.
        bool has_enabled = false;
        bool has_port = false;
        // Members come in key order: "enabled" before "port".
        for (const auto& [key, member] : value.items()) {
            if (key == "enabled") {
                if (!member.is_boolean()) return invalid_type(member, "a boolean");
                out.enabled = member.get<bool>();
                has_enabled = true;
            } else if (key == "port") {
                auto port = read_port(member);
                if (!port) return std::unexpected(std::move(port.error()));
                out.port = *port;
                has_port = true;
            }
        }
        // Checked once the members are read, so {"port": "x"} reports the wrong type of the port,
        // not the missing "enabled". With both keys absent, "enabled" is the one named.
        if (!has_enabled) return std::unexpected(values::missing_field("enabled"));
        if (!has_port) return std::unexpected(values::missing_field("port"));
        return out;
    }
    if (value.is_array()) {
        if (value.empty()) return std::unexpected(values::invalid_length(0, kTwoElements));
        if (!value[0].is_boolean()) return invalid_type(value[0], "a boolean");
        out.enabled = value[0].get<bool>();
        // The first element is judged before the length: [1] fails for its type, [true] with
        // length 1, and [true, 80, 0] passes both elements and fails below with length 3.
        if (value.size() < 2) return std::unexpected(values::invalid_length(1, kTwoElements));
        auto port = read_port(value[1]);
        if (!port) return std::unexpected(std::move(port.error()));
        out.port = *port;
        if (value.size() > 2) return std::unexpected(values::invalid_length(value.size(), kFewerElements));
        return out;
    }
    return invalid_type(value, "struct ToggleableProxyPort");
}

// Fills a local document, so a failure part way hands out nothing half read. A key given with null
// leaves its field as unset as a key not given.
Result<IPallow> visit_pallow_settings_json(const json& object) {
    IPallow doc;
    if (!object.is_object()) return invalid_type(object, "struct IPallow");
    // Members come in ascending byte order of their keys, so with two bad
    // entries the failure names the one whose key sorts first.
    for (const auto& [key, value] : object.items()) {
        std::size_t index = detail::match_pallow_settings_field(key);
        // The field count serves as "no such field", since it is one past the last index of the
        // table.
        if (index == kPallowFieldCount) continue;
        if (auto s = read_field(doc, detail::kPallowFields[index], value); !s)
            return std::unexpected(std::move(s.error()));
    }
    return doc;
}

// Null holds a place for an optional field: [null, "x"] leaves field 0 unset and reads "x" for
// field 1. Elements past the last field are ignored here; `read_pallow_settings_payload` is what
// refuses them.
Result<IPallow> visit_pallow_settings_json_array(const json& array) {
    IPallow doc;
    if (!array.is_array()) return invalid_type(array, "struct IPallow");
    for (std::size_t i = 0; i < kPallowFieldCount && i < array.size(); ++i) {
        if (auto s = read_field(doc, detail::kPallowFields[i], array[i]); !s)
            return std::unexpected(std::move(s.error()));
    }
    return doc;
}

Result<IPallow> read_pallow_settings_payload(const json& payload) {
    if (payload.is_object()) return visit_pallow_settings_json(payload);
    if (payload.is_array()) {
        auto doc = visit_pallow_settings_json_array(payload);
        if (!doc) return doc;
        // Looked at only after the elements are read, so a bad value among the first 69 is
        // reported rather than the length. An array of exactly 69 passes, and 70 fails.
        if (payload.size() > kPallowFieldCount) {
            return std::unexpected(values::invalid_length(payload.size(), kFewerElements));
        }
        return doc;
    }
    return invalid_type(payload, "struct IPallow");
}

}  // namespace norvane::config
