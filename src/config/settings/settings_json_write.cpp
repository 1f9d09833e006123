// Writing IPallow as the compact JSON object that the web view receives.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "libs/values/json.hpp"
#include "src/config/settings/pallow_fields.hpp"
#include "src/config/settings/settings_json.hpp"

namespace norvane::config {

namespace {

using detail::FieldInfo;
using detail::FieldKind;

// Goes through a JSON value so that quotes and escapes are produced by the same routine that
// writes free-form JSON fields.
void write_string(std::string& out, std::string_view s) {
    values::write_json_value(out, nlohmann::json(s));
}

// Writes null for an unset value. The bool branch must stand before the integer ones: bool is not
// a signed type and would otherwise reach the last branch and come out as 1 or 0. Integers are
// widened to 64 bits according to their sign.
template <class T>
void write_opt(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "null";
    } else if constexpr (std::is_same_v<T, std::string>) {
        write_string(out, *v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += *v ? "true" : "false";
    } else if constexpr (std::is_signed_v<T>) {
        fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(*v));
    } else {
        fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint64_t>(*v));
    }
}

// An empty list gives [], which stays distinct from the null of an unset list.
void write_text_list(std::string& out, const std::vector<std::string>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        write_string(out, list[i]);
    }
    out += ']';
}

// All members in declaration order, unset ones as null.
template <class Rec, std::size_t N>
void write_text_record(
    std::string& out, const Rec& rec,
    const std::array<std::pair<std::string_view, std::optional<std::string> Rec::*>, N>& fields) {
    out += '{';
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ',';
        write_string(out, fields[i].first);
        out += ':';
        // The table holds pointers to members, so this one body serves both the theme and the test
        // items.
        write_opt(out, rec.*(fields[i].second));
    }
    out += '}';
}

// Entries follow the order of the map. An unset confirmation gives no key at all, so a record may
// be just {"enabled":true}.
void write_dns_map(std::string& out, const ProfileDnsSettingsMap& map) {
    out += '{';
    bool first = true;
    for (const auto& [uid, settings] : map) {
        if (!first) out += ',';
        first = false;
        write_string(out, uid);
        out += R"(:{"enabled":)";
        out += settings.enabled ? "true" : "false";
        if (settings.confirmation) {
            out += R"(,"confirmation":)";
            write_string(out, *settings.confirmation);
        }
        out += '}';
    }
    out += '}';
}

// T must be exactly the member type that the table entry holds, since std::get does not convert
// between pointer types. The switch in write_field_value picks T from the field's kind.
template <class T>
const T& member(const IPallow& doc, const FieldInfo& field) {
    return doc.*std::get<T IPallow::*>(field.member);
}

// Each kind stands for one member type, and the YAML reader's read_field relies on the same
// pairing. A new kind needs a case in both.
void write_field_value(std::string& out, const IPallow& doc, const FieldInfo& field) {
    using Text = std::optional<std::string>;
    switch (field.kind) {
        case FieldKind::Text:
        // Secrets are written like any other text: no cipher is involved in the JSON form.
        case FieldKind::Secret:
            return write_opt(out, member<Text>(doc, field));
        case FieldKind::Bool:
            return write_opt(out, member<std::optional<bool>>(doc, field));
        case FieldKind::U64:
        // Usize fields are stored as 64-bit values too, so they share the U64 branch.
        case FieldKind::Usize:
            return write_opt(out, member<std::optional<std::uint64_t>>(doc, field));
        case FieldKind::U16:
            return write_opt(out, member<std::optional<std::uint16_t>>(doc, field));
        case FieldKind::I16:
            return write_opt(out, member<std::optional<std::int16_t>>(doc, field));
        case FieldKind::I32:
            return write_opt(out, member<std::optional<std::int32_t>>(doc, field));
        case FieldKind::U8:
            return write_opt(out, member<std::optional<std::uint8_t>>(doc, field));
        case FieldKind::TextList: {
            const auto& v = member<std::optional<std::vector<std::string>>>(doc, field);
            if (v) return write_text_list(out, *v);
            out += "null";
            return;
        }
        case FieldKind::Theme: {
            const auto& v = member<std::optional<IPallowTheme>>(doc, field);
            if (v) return write_text_record(out, *v, detail::kThemeFields);
            out += "null";
            return;
        }
        case FieldKind::TestList: {
            const auto& v = member<std::optional<std::vector<IPallowTestItem>>>(doc, field);
            if (!v) {
                out += "null";
                return;
            }
            out += '[';
            for (std::size_t i = 0; i < v->size(); ++i) {
                if (i) out += ',';
                write_text_record(out, (*v)[i], detail::kTestItemFields);
            }
            out += ']';
            return;
        }
        case FieldKind::Json: {
            const auto& v = member<OptionalJson>(doc, field);
            if (v) return values::write_json_value(out, *v);
            out += "null";
            return;
        }
        case FieldKind::DnsMap:
            // The table is not optional, so an empty one is written as {} and not as null.
            return write_dns_map(out, member<ProfileDnsSettingsMap>(doc, field));
    }
}

}  // namespace

// Appends to out and keeps what is already there, so the object can be embedded in a larger text.
// Keys follow the order of kPallowFields.
void write_pallow_settings_json(std::string& out, const IPallow& doc) {
    out += '{';
    bool first = true;
    for (const auto& field : detail::kPallowFields) {
        // Must be tested before the comma is written. The flag below, and not the position in the
        // table, decides on commas, so skipped fields leave no stray ones behind.
        if (field.omit_when_unset && !detail::field_is_set(doc, field)) continue;
        if (!first) out += ',';
        first = false;
        write_string(out, field.key);
        out += ':';
        write_field_value(out, doc, field);
    }
    out += '}';
}

std::string pallow_settings_to_json(const IPallow& doc) {
    std::string out;
    // A starting capacity that saves early reallocations, not a limit; longer documents grow the
    // string.
    out.reserve(2048);
    write_pallow_settings_json(out, doc);
    return out;
}

}  // namespace norvane::config
