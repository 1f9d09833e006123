// Writing IPallow as the YAML mapping of "pallow.yaml".

#include <nlohmann/json.hpp>

#include "libs/values/json.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/settings/pallow_fields.hpp"
#include "src/config/settings/settings_yaml.hpp"

namespace norvane::config {

namespace {

using detail::FieldInfo;
using detail::FieldKind;
using values::YamlMapping;
using values::YamlSequence;
using values::YamlValue;

// An unset optional turns into a default-constructed YamlValue, so callers can insert a result
// under the key either way.
template <class T>
YamlValue opt_value(const std::optional<T>& v) {
    return v ? YamlValue(*v) : YamlValue();
}

YamlValue text_list(const std::vector<std::string>& list) {
    YamlSequence seq;
    seq.reserve(list.size());
    for (const auto& s : list) seq.emplace_back(s);
    return YamlValue(std::move(seq));
}

// Every key of the table is inserted, with an empty value where the member is unset, so a record
// has the same keys whatever it holds.
template <class Rec, std::size_t N>
YamlValue text_record(
    const Rec& rec,
    const std::array<std::pair<std::string_view, std::optional<std::string> Rec::*>, N>& fields) {
    YamlMapping m;
    for (const auto& [key, member] : fields) m.insert(YamlValue(key), opt_value(rec.*member));
    return YamlValue(std::move(m));
}

YamlValue dns_map(const ProfileDnsSettingsMap& map) {
    YamlMapping m;
    for (const auto& [uid, settings] : map) {
        YamlMapping entry;
        entry.insert(YamlValue("enabled"), YamlValue(settings.enabled));
        // An unset confirmation leaves its key out altogether, while enabled is written for each
        // profile.
        if (settings.confirmation) entry.insert(YamlValue("confirmation"), YamlValue(*settings.confirmation));
        m.insert(YamlValue(uid), YamlValue(std::move(entry)));
    }
    return YamlValue(std::move(m));
}

// The stored form of a WebDAV value: its JSON text, encrypted.
Result<YamlValue> secret_value(const std::optional<std::string>& v, const FieldCipher* cipher) {
    if (!cipher) return opt_value(v);
    // The JSON step keeps unset apart from text: unset is encrypted as the four characters null,
    // while a set value of null gains quotes and becomes six characters. With a cipher, unset
    // secrets are therefore encrypted as well.
    std::string json = v ? values::json_value_to_text(nlohmann::json(*v)) : std::string("null");
    auto stored = cipher->encrypt_data(json);
    std::fill(json.begin(), json.end(), '\0');
    if (!stored) return fail(std::move(stored.error()));
    return YamlValue(std::move(*stored));
}

// The kind of a table row and the type of its member pointer have to agree: std::get throws
// std::bad_variant_access when T names another alternative. The result refers into doc and must
// not outlive it.
template <class T>
const T& member(const IPallow& doc, const FieldInfo& field) {
    return doc.*std::get<T IPallow::*>(field.member);
}

Result<YamlValue> field_value(const IPallow& doc, const FieldInfo& field, const FieldCipher* cipher) {
    using Text = std::optional<std::string>;
    using U64 = std::optional<std::uint64_t>;
    switch (field.kind) {
        case FieldKind::Text:
            return opt_value(member<Text>(doc, field));
        case FieldKind::Secret:
            return secret_value(member<Text>(doc, field), cipher);
        case FieldKind::Bool:
            return opt_value(member<std::optional<bool>>(doc, field));
        case FieldKind::U64:
        case FieldKind::Usize:
            return opt_value(member<U64>(doc, field));
        case FieldKind::U16:
            return opt_value(member<std::optional<std::uint16_t>>(doc, field));
        case FieldKind::I16:
            return opt_value(member<std::optional<std::int16_t>>(doc, field));
        case FieldKind::I32:
            return opt_value(member<std::optional<std::int32_t>>(doc, field));
        // Widened first because std::uint8_t is in practice a character type; 7 goes in as the
        // number 7.
        case FieldKind::U8: {
            const auto& v = member<std::optional<std::uint8_t>>(doc, field);
            return v ? YamlValue(static_cast<std::uint64_t>(*v)) : YamlValue();
        }
        case FieldKind::TextList: {
            const auto& v = member<std::optional<std::vector<std::string>>>(doc, field);
            return v ? text_list(*v) : YamlValue();
        }
        case FieldKind::Theme: {
            const auto& v = member<std::optional<IPallowTheme>>(doc, field);
            return v ? text_record(*v, detail::kThemeFields) : YamlValue();
        }
        // An unset list gives an empty value, but a list that is set and has no items gives an
        // empty sequence, so the two stay distinct.
        case FieldKind::TestList: {
            const auto& v = member<std::optional<std::vector<IPallowTestItem>>>(doc, field);
            if (!v) return YamlValue();
            YamlSequence seq;
            seq.reserve(v->size());
            for (const auto& item : *v) seq.push_back(text_record(item, detail::kTestItemFields));
            return YamlValue(std::move(seq));
        }
        case FieldKind::Json: {
            const auto& v = member<OptionalJson>(doc, field);
            return v ? values::json_value_to_yaml_value(*v) : YamlValue();
        }
        case FieldKind::DnsMap:
            return dns_map(member<ProfileDnsSettingsMap>(doc, field));
    }
    return YamlValue();
}

}  // namespace

// Walks the field table and builds a mapping entry per row through field_value. The first value
// that fails, such as a secret that cannot be encrypted, ends the whole call with its error, so no
// partial text is returned.
Result<std::string> serialize_pallow_settings_yaml(const IPallow& doc, const FieldCipher* cipher) {
    YamlMapping out;
    out.reserve(kPallowFieldCount);
    for (const auto& field : detail::kPallowFields) {
        // Only rows marked omit_when_unset lose their key; other unset fields keep theirs in the
        // output.
        if (field.omit_when_unset && !detail::field_is_set(doc, field)) continue;
        auto value = field_value(doc, field, cipher);
        if (!value) return fail(std::move(value.error()));
        out.insert(YamlValue(field.key), std::move(*value));
    }
    return values::write_yaml_mapping(out);
}

}  // namespace norvane::config
