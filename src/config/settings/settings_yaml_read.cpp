// Reading "pallow.yaml" into IPallow, field by field over the document's nodes.
//
// Failures come in three kinds. Those of a value carry the value's position
// and its key path ("theme_setting.font_family: ... at line 4 column 16").
// Those without a place of their own (a repeated key, a missing field, a value
// that does not decrypt, a wrong text under the null tag) are placed where the
// settings mapping starts and carry no path. The alias bound has neither.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <climits>
#include <expected>
#include <string>
#include <utility>

#include "libs/values/failure_text.hpp"
#include "libs/values/field_read.hpp"
#include "libs/values/scalar.hpp"
#include "libs/values/yaml_node.hpp"
#include "src/config/settings/pallow_fields.hpp"
#include "src/config/settings/settings_yaml.hpp"

namespace norvane::config {

namespace {

using detail::FieldInfo;
using detail::FieldKind;
using values::TextPosition;
using values::YamlNode;
using values::YamlNodeKind;
using values::YamlReader;

// The allowance handed to the YamlReader, for values that are actually read. Mappings and
// sequences are bracketed by entering and r_.leave(), so the depth falls again after each of them.
constexpr int kNestingAllowance = 128;
// How deep the whole document may nest, skipped values included.
constexpr int kDocumentDepthLimit = 1024;

// Tells to_failure how to finish a failure text. The choice is made where the failure arises,
// while the position of the settings mapping is known only to the outer function.
enum class Place {
    Own,  // the text already ends with the node's position
    Top,  // to be placed where the settings mapping starts
    // Used for the alias bound, which is reported as a bare message.
    None,
};

// Carried up through each reading method unchanged; to_failure turns it into the Failure that the
// caller sees.
struct ReadError {
    std::string text;
    Place place;
};

template <class T>
using Read = std::expected<T, ReadError>;

std::unexpected<ReadError> top_error(std::string text) {
    return std::unexpected(ReadError{std::move(text), Place::Top});
}

// A repeated key is reported where it is repeated: the start of its mapping
// would send the reader to the wrong line.
std::unexpected<ReadError> duplicate_error(std::string_view key, const YamlNode& node) {
    return std::unexpected(
        ReadError{values::with_position(values::duplicate_field(key).message(), node.position), Place::Own});
}

// A failure of the value readers: positioned already; gets the key path in
// front, except for the nesting and alias bounds, which name no path.
std::unexpected<ReadError> value_error(const Failure& failure, std::string_view path) {
    std::string text = failure.render();
    // Compared by prefix because the rendered text may go on after the message; the fixed text
    // that replaces it drops that rest.
    if (text.starts_with("repetition limit exceeded")) {
        return std::unexpected(ReadError{"repetition limit exceeded", Place::None});
    }
    // The path is empty for the root and for keys of the settings mapping itself, where a prefix
    // would leave a lone colon.
    if (text.starts_with("recursion limit exceeded") || path.empty()) {
        return std::unexpected(ReadError{std::move(text), Place::Own});
    }
    return std::unexpected(ReadError{fmt::format("{}: {}", path, text), Place::Own});
}

// Joins with a dot: "test_list[2]" and "url" give "test_list[2].url". Without a parent the key
// stands alone.
std::string child_path(std::string_view parent, std::string_view key) {
    if (parent.empty()) return std::string(key);
    return fmt::format("{}.{}", parent, key);
}

// Items count from zero, so the third test item is "test_list[2]".
std::string item_path(std::string_view parent, std::size_t index) {
    return fmt::format("{}[{}]", parent, index);
}

// What a JSON value is, without its content: for values that must not show up
// in a failure text.
std::string_view json_kind_word(const nlohmann::json& v) {
    // Objects fall to the default branch. A discarded value would land there as well, which is why
    // read_secret tests for that before asking for the word.
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer";
        case nlohmann::json::value_t::number_float:
            return "floating point";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

// Walks the resolved nodes of one settings document. Whoever reads a mapping or sequence enters it
// first and leaves it after the last entry; a failure returns without leaving, which is fine
// because the first failure ends the whole read. The YamlReader and the cipher are borrowed and
// must outlive this object.
class SettingsYamlReader {
public:
    SettingsYamlReader(YamlReader& r, const FieldCipher* cipher) : r_(r), cipher_(cipher) {}

    // Expects a mapping that the caller has resolved and entered. A failure drops the partly
    // filled document.
    Read<IPallow> read_entries(const YamlNode& mapping) {
        IPallow doc;
        std::array<bool, kPallowFieldCount> seen{};
        auto kids = r_.document().children(mapping);
        // Children alternate between key and value, so each round takes a pair: 0 and 1, then 2
        // and 3.
        for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
            const YamlNode& key = r_.document().node(kids[i]);
            const YamlNode& value = r_.document().node(kids[i + 1]);
            auto k = resolve(key, "");
            if (!k) return std::unexpected(std::move(k.error()));
            // The check is on the resolved key, so an alias to a scalar may serve as a key, while
            // a mapping or sequence may not.
            if (!(*k)->is_scalar()) return value_error(r_.invalid_type_at(**k, "field identifier"), "");
            std::string_view text = r_.text(**k);
            std::size_t index = detail::match_pallow_settings_field(text);
            // Unknown keys are passed over whole; their values are not walked.
            if (index == kPallowFieldCount) continue;
            const FieldInfo& field = detail::kPallowFields[index];
            // Tested before the value is read, so a repeated key fails even if its first value was
            // null. The unresolved key node is passed on, so an alias is reported where it is
            // written and not at its anchor. Unknown keys have been skipped by now and may repeat.
            if (seen[index]) return duplicate_error(field.key, key);
            seen[index] = true;
            // An alias used as a key gives no name for the path.
            std::string path = key.kind == YamlNodeKind::Alias ? std::string("?") : std::string(text);
            if (auto s = read_field(doc, field, value, path); !s)
                return std::unexpected(std::move(s.error()));
        }
        return doc;
    }

private:
    // Follows an alias to the node it stands for and gives any failure the path of the place being
    // read. The pointer refers into the document and must not outlive it.
    Read<const YamlNode*> resolve(const YamlNode& node, std::string_view path) {
        auto n = r_.resolve(node);
        if (!n) return value_error(n.error(), path);
        return *n;
    }

    // The null rule of optional fields; `node` becomes the resolved node.
    Read<bool> is_unset(const YamlNode*& node, std::string_view path, bool secret) {
        // The node is replaced even when the answer is false, so callers go on with the resolved
        // node and need not follow the alias again.
        auto n = resolve(*node, path);
        if (!n) return std::unexpected(std::move(n.error()));
        node = *n;
        // Only a plain scalar can mean null: a quoted "null" is text and goes on to the value
        // reader.
        if (!node->is_plain()) return false;
        std::string_view tag = r_.tag(*node);
        std::string_view text = r_.text(*node);
        if (tag.empty()) return values::is_null_text(text);
        // Under an explicit null tag the text itself must be a null word, otherwise the read
        // fails. With another tag the value is not null here, and the value reader decides what to
        // make of it.
        if (tag == values::kYamlNullTag) {
            if (values::is_tagged_null_text(text)) return true;
            // A stored secret is not quoted back.
            std::string found = secret ? std::string("string") : values::found_string(text);
            return top_error(values::invalid_value(found, "null").message());
        }
        return false;
    }

    // Applies the null rule and then a value reader. The result type comes from the reader, so one
    // that yields a 16-bit number gives an optional 16-bit number. The reader sees only nodes that
    // are not null, already resolved, and its failures get the key path here.
    template <class F>
    auto read_opt(const YamlNode& value, std::string_view path, F read)
        -> Read<std::optional<typename std::invoke_result_t<F, YamlReader&, const YamlNode&>::value_type>> {
        using T = typename std::invoke_result_t<F, YamlReader&, const YamlNode&>::value_type;
        const YamlNode* n = &value;
        auto unset = is_unset(n, path, false);
        if (!unset) return std::unexpected(std::move(unset.error()));
        if (*unset) return std::optional<T>();
        auto v = read(r_, *n);
        if (!v) return value_error(v.error(), path);
        return std::optional<T>(std::move(*v));
    }

    // Assigns the field only on success; on failure the error is moved on and the slot keeps its
    // old value.
    template <class T, class V>
    static Read<void> store(T& slot, V&& v) {
        if (!v) return std::unexpected(std::move(v.error()));
        slot = std::move(*v);
        return {};
    }

    // T must match the pointer type held by the table entry exactly, so the kind tested in
    // read_field and the type named there have to agree.
    template <class T>
    static T IPallow::*member_of(const FieldInfo& field) {
        return std::get<T IPallow::*>(field.member);
    }

    // The field's kind selects both the member type and the reader for it. U64 and Usize share a
    // member type but differ in the reader, and so in the failure text.
    Read<void> read_field(IPallow& doc, const FieldInfo& field, const YamlNode& value,
                          const std::string& path) {
        using Text = std::optional<std::string>;
        using U64 = std::optional<std::uint64_t>;
        switch (field.kind) {
            case FieldKind::Text:
                return store(doc.*member_of<Text>(field),
                             read_opt(value, path, values::yaml_read_string_value));
            case FieldKind::Secret:
                return store(doc.*member_of<Text>(field), read_secret(value, path));
            case FieldKind::Bool:
                return store(doc.*member_of<std::optional<bool>>(field),
                             read_opt(value, path, values::yaml_read_bool_value));
            case FieldKind::U64:
                return store(doc.*member_of<U64>(field), read_opt(value, path, values::yaml_read_u64_value));
            case FieldKind::Usize:
                return store(doc.*member_of<U64>(field),
                             read_opt(value, path, values::yaml_read_usize_value));
            case FieldKind::U16:
                return store(doc.*member_of<std::optional<std::uint16_t>>(field),
                             read_opt(value, path, values::yaml_read_u16_value));
            case FieldKind::I16:
                return store(doc.*member_of<std::optional<std::int16_t>>(field),
                             read_opt(value, path, values::yaml_read_i16_value));
            case FieldKind::I32:
                return store(doc.*member_of<std::optional<std::int32_t>>(field),
                             read_opt(value, path, values::yaml_read_i32_value));
            case FieldKind::U8:
                return store(doc.*member_of<std::optional<std::uint8_t>>(field),
                             read_opt(value, path, values::yaml_read_u8_value));
            case FieldKind::TextList:
                return store(doc.*member_of<std::optional<std::vector<std::string>>>(field),
                             read_opt_text_list(value, path));
            case FieldKind::Theme:
                return store(doc.*member_of<std::optional<IPallowTheme>>(field), read_opt_theme(value, path));
            case FieldKind::TestList:
                return store(doc.*member_of<std::optional<std::vector<IPallowTestItem>>>(field),
                             read_opt_test_list(value, path));
            case FieldKind::Json: {
                // The reader yields a std::optional of a JSON value while the member is an
                // OptionalJson, so the result is converted by hand instead of going through store.
                auto v = read_opt(value, path, values::yaml_read_json_value);
                if (!v) return std::unexpected(std::move(v.error()));
                doc.*member_of<OptionalJson>(field) = *v ? OptionalJson(std::move(**v)) : OptionalJson();
                return {};
            }
            case FieldKind::DnsMap:
                return store(doc.*member_of<ProfileDnsSettingsMap>(field), read_dns_map(value, path));
        }
        // The cases above all return. A kind without a case would end here and leave its field
        // untouched.
        return {};
    }

    // The steps run from the null rule over the stored text to decryption and then the JSON text
    // inside. Failures after decryption name the kind of the value and leave out its content.
    Read<std::optional<std::string>> read_secret(const YamlNode& value, std::string_view path) {
        const YamlNode* n = &value;
        // The last argument keeps the stored text out of the failure for a wrong text under the
        // null tag.
        auto unset = is_unset(n, path, true);
        if (!unset) return std::unexpected(std::move(unset.error()));
        if (*unset) return std::optional<std::string>();
        auto stored = values::yaml_read_plain_string_value(r_, *n);
        if (!stored) return value_error(stored.error(), path);
        // Without a cipher the stored text is the value, and an empty string stays a set, empty
        // value.
        if (!cipher_) return std::optional<std::string>(std::move(*stored));
        // With a cipher an empty string is not handed to decryption but counts as unset.
        if (stored->empty()) return std::optional<std::string>();

        auto plain = cipher_->decrypt_data(*stored);
        if (!plain) return top_error(plain.error().render());
        // The plain text holds the value as JSON text: a string, or null.
        nlohmann::json parsed = nlohmann::json::parse(*plain, nullptr, false);
        // Must follow the parse, which still reads this buffer, and comes before the checks so
        // that the early returns below have it behind them as well.
        wipe(*plain);
        if (parsed.is_discarded()) return top_error("decrypted value is not valid JSON text");
        if (parsed.is_null()) return std::optional<std::string>();
        // A decrypted text of 123 is valid JSON but not a string; it fails with "invalid type:
        // integer, expected a string", without the number.
        if (!parsed.is_string()) {
            return top_error(fmt::format("invalid type: {}, expected a string", json_kind_word(parsed)));
        }
        return std::optional<std::string>(parsed.get<std::string>());
    }

    // Plain secrets leave no copy behind in freed memory.
    static void wipe(std::string& s) {
        // The volatile pointer keeps the compiler from dropping these writes as useless, which it
        // could otherwise do because the string is cleared right afterwards.
        volatile char* p = s.data();
        for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
        s.clear();
    }

    // Items are plain required strings: the null rule applies to the list as a whole and not to
    // its items. A bad item is reported under its own index, as in "menu_order[1]".
    Read<std::optional<std::vector<std::string>>> read_opt_text_list(const YamlNode& value,
                                                                     std::string_view path) {
        const YamlNode* n = &value;
        auto unset = is_unset(n, path, false);
        if (!unset) return std::unexpected(std::move(unset.error()));
        if (*unset) return std::optional<std::vector<std::string>>();
        auto items = r_.enter_sequence(*n, "a sequence");
        if (!items) return value_error(items.error(), path);
        std::vector<std::string> out;
        out.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            auto s = values::yaml_read_string_value(r_, *(*items)[i]);
            if (!s) return value_error(s.error(), item_path(path, i));
            out.push_back(std::move(*s));
        }
        r_.leave();
        return std::optional<std::vector<std::string>>(std::move(out));
    }

    // The entries of a record of optional texts: each key a scalar matched
    // exactly, unknown keys skipped, a repeated key a failure.
    template <class Rec, std::size_t N>
    Read<Rec> read_text_record(
        const YamlNode& mapping, std::string_view path,
        const std::array<std::pair<std::string_view, std::optional<std::string> Rec::*>, N>& fields) {
        // The mapping has to be resolved by the caller, since its children are taken directly from
        // it.
        if (auto s = r_.enter(mapping); !s) return value_error(s.error(), path);
        Rec rec;
        std::array<bool, N> seen{};
        auto kids = r_.document().children(mapping);
        for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
            auto k = resolve(r_.document().node(kids[i]), path);
            if (!k) return std::unexpected(std::move(k.error()));
            if (!(*k)->is_scalar()) return value_error(r_.invalid_type_at(**k, "field identifier"), path);
            std::string_view key = r_.text(**k);
            // A linear search over the few names of the record. Ending at N means the key is
            // unknown, and its value is then skipped without being read.
            std::size_t f = 0;
            while (f < N && fields[f].first != key) ++f;
            if (f == N) continue;
            if (seen[f]) return duplicate_error(fields[f].first, r_.document().node(kids[i]));
            seen[f] = true;
            // A null value leaves the member unset, but the key still counts as seen, so giving it
            // again fails.
            auto v = read_opt(r_.document().node(kids[i + 1]), child_path(path, key),
                              values::yaml_read_string_value);
            if (!v) return std::unexpected(std::move(v.error()));
            rec.*(fields[f].second) = std::move(*v);
        }
        r_.leave();
        return rec;
    }

    // Takes a mapping only. The JSON form also accepts an array of values by position; here a
    // sequence is a type failure.
    Read<std::optional<IPallowTheme>> read_opt_theme(const YamlNode& value, std::string_view path) {
        const YamlNode* n = &value;
        auto unset = is_unset(n, path, false);
        if (!unset) return std::unexpected(std::move(unset.error()));
        if (*unset) return std::optional<IPallowTheme>();
        if (n->kind == YamlNodeKind::Mapping) {
            auto rec = read_text_record<IPallowTheme>(*n, path, detail::kThemeFields);
            if (!rec) return std::unexpected(std::move(rec.error()));
            return std::optional<IPallowTheme>(std::move(*rec));
        }
        // Reached only with a tag other than the null tag.
        if (n->is_plain() && r_.text(*n).empty()) return std::optional<IPallowTheme>(IPallowTheme{});
        return value_error(r_.invalid_type_at(*n, "struct IPallowTheme"), path);
    }

    // An item has no null rule of its own: an empty item gives an unset entry, while a written
    // null word falls through to the type failure.
    Read<IPallowTestItem> read_test_item(const YamlNode& item, std::string_view path) {
        auto n = resolve(item, path);
        if (!n) return std::unexpected(std::move(n.error()));
        if ((*n)->kind == YamlNodeKind::Mapping)
            return read_text_record<IPallowTestItem>(**n, path, detail::kTestItemFields);
        // A bare dash: an entry with every field unset.
        if ((*n)->is_plain() && r_.text(**n).empty()) return IPallowTestItem{};
        return value_error(r_.invalid_type_at(**n, "struct IPallowTestItem"), path);
    }

    Read<std::optional<std::vector<IPallowTestItem>>> read_opt_test_list(const YamlNode& value,
                                                                         std::string_view path) {
        using List = std::vector<IPallowTestItem>;
        const YamlNode* n = &value;
        auto unset = is_unset(n, path, false);
        if (!unset) return std::unexpected(std::move(unset.error()));
        if (*unset) return std::optional<List>();
        // The null rule has already taken the untagged and the null-tagged case, so this is an
        // empty value under another tag. It gives a list that is set but empty, unlike the unset
        // result one line up.
        if (n->is_plain() && r_.text(*n).empty()) return std::optional<List>(List{});
        auto items = r_.enter_sequence(*n, "a sequence");
        if (!items) return value_error(items.error(), path);
        List out;
        out.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            // Passes the indexed path down, so a failure inside the second item reads
            // "test_list[1].url: ...".
            auto entry = read_test_item(*(*items)[i], item_path(path, i));
            if (!entry) return std::unexpected(std::move(entry.error()));
            out.push_back(std::move(*entry));
        }
        r_.leave();
        return std::optional<List>(std::move(out));
    }

    // Reads one record of the DNS table. The enabled key is required and confirmation is optional;
    // other keys are skipped without looking at their values.
    Read<ProfileDnsSettings> read_dns_settings(const YamlNode& value, std::string_view path) {
        auto n = resolve(value, path);
        if (!n) return std::unexpected(std::move(n.error()));
        const YamlNode& node = **n;
        // An empty value is treated like a mapping without entries, so it is reported as lacking
        // the required key and not as a wrong type.
        if (node.is_plain() && r_.text(node).empty())
            return top_error(values::missing_field("enabled").message());
        if (node.kind != YamlNodeKind::Mapping) {
            return value_error(r_.invalid_type_at(node, "struct ProfileDnsSettings"), path);
        }
        if (auto s = r_.enter(node); !s) return value_error(s.error(), path);
        ProfileDnsSettings out;
        bool seen_enabled = false;
        bool seen_confirmation = false;
        auto kids = r_.document().children(node);
        for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
            auto k = resolve(r_.document().node(kids[i]), path);
            if (!k) return std::unexpected(std::move(k.error()));
            if (!(*k)->is_scalar()) return value_error(r_.invalid_type_at(**k, "field identifier"), path);
            std::string_view key = r_.text(**k);
            const YamlNode& v = r_.document().node(kids[i + 1]);
            if (key == "enabled") {
                if (seen_enabled) return duplicate_error("enabled", r_.document().node(kids[i]));
                seen_enabled = true;
                // Read without the null rule, because a null cannot stand for a required value.
                auto b = values::yaml_read_bool_value(r_, v);
                if (!b) return value_error(b.error(), child_path(path, key));
                out.enabled = *b;
            } else if (key == "confirmation") {
                if (seen_confirmation) return top_error(values::duplicate_field("confirmation").message());
                seen_confirmation = true;
                // A null confirmation is accepted and means the same as leaving the key out.
                auto c = read_opt(v, child_path(path, key), values::yaml_read_string_value);
                if (!c) return std::unexpected(std::move(c.error()));
                out.confirmation = std::move(*c);
            }
        }
        r_.leave();
        // Checked only after the last entry, so a bad value inside the record is reported ahead of
        // the missing key.
        if (!seen_enabled) return top_error(values::missing_field("enabled").message());
        return out;
    }

    // Not optional: only an empty plain scalar stands for the empty table; the
    // null words are refused.
    Read<ProfileDnsSettingsMap> read_dns_map(const YamlNode& value, std::string_view path) {
        auto n = resolve(value, path);
        if (!n) return std::unexpected(std::move(n.error()));
        const YamlNode& node = **n;
        if (node.is_plain() && r_.text(node).empty()) return ProfileDnsSettingsMap{};
        // Reached by null words as well, which therefore fail as a wrong type instead of giving an
        // empty table.
        if (node.kind != YamlNodeKind::Mapping) return value_error(r_.invalid_type_at(node, "a map"), path);
        if (auto s = r_.enter(node); !s) return value_error(s.error(), path);
        ProfileDnsSettingsMap out;
        auto kids = r_.document().children(node);
        for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
            // Uids are free text and not a fixed set of names, so keys go through the string
            // reader instead of being matched against a table. A bad key is reported under the
            // table's path, as there is no uid to add yet.
            auto uid = values::yaml_read_string_value(r_, r_.document().node(kids[i]));
            if (!uid) return value_error(uid.error(), path);
            auto entry = read_dns_settings(r_.document().node(kids[i + 1]), child_path(path, *uid));
            if (!entry) return std::unexpected(std::move(entry.error()));
            // A uid given twice keeps its later entry.
            out.insert_or_assign(std::move(*uid), std::move(*entry));
        }
        r_.leave();
        return out;
    }

    YamlReader& r_;
    // May be null; read_secret then takes the stored text as it is.
    const FieldCipher* cipher_;
};

// " at line L column C", left out for the very start of the text.
std::string placed(std::string_view text, TextPosition pos) {
    if (pos.line == 1 && pos.column == 1) return std::string(text);
    return values::with_position(text, pos);
}

// Only Top failures still need a position, and top is where the settings mapping starts. The
// others are complete except for the rule that the start of the text is not named, so that suffix
// is cut off here to match placed().
Failure to_failure(ReadError error, TextPosition top) {
    if (error.place == Place::Top) return Failure(placed(error.text, top));
    constexpr std::string_view kOrigin = " at line 1 column 1";
    // Cuts exactly the suffix. A text ending in "column 10" does not match and keeps its position.
    if (error.text.ends_with(kOrigin)) error.text.resize(error.text.size() - kOrigin.size());
    return Failure(std::move(error.text));
}

}  // namespace

// Parses the text, resolves the root, sorts out the empty and the wrong root, and only then reads
// the entries. Resolved nodes point into the parsed document, which therefore stays alive until
// the settings are built.
Result<IPallow> deserialize_pallow_settings_yaml(std::string_view text, const FieldCipher* cipher) {
    // The reader's own allowance bounds how deep values are read; skipped
    // entries are bounded only by the document's limit, which keeps a file of
    // nested brackets from stalling the parser.
    auto doc = values::YamlDocument::parse(text, kDocumentDepthLimit);
    // Syntax failures and the document depth limit end the read here, before there is a node whose
    // path could be named.
    if (!doc) return fail(std::move(doc.error()));
    const YamlNode* root = doc->root();
    if (!root) return IPallow{};

    YamlReader r(*doc, kNestingAllowance);
    auto resolved = r.resolve(*root);
    // value_error does not produce a Top failure, so the position passed here serves only to
    // complete the call.
    if (!resolved) return fail(to_failure(value_error(resolved.error(), "").error(), root->position));
    const YamlNode& top = **resolved;
    // A lone "---" leads here: there is a root, but it is an empty plain scalar. A quoted empty
    // string is not plain and fails below as a wrong type.
    if (top.is_plain() && r.text(top).empty()) return IPallow{};
    if (top.kind != YamlNodeKind::Mapping) {
        return fail(placed(values::invalid_type(r.describe(top), "struct IPallow").message(), top.position));
    }
    // Counts the settings mapping itself against the nesting allowance. read_entries relies on
    // this and does not enter the mapping again; the matching leave follows the read.
    if (auto s = r.enter(top); !s) return fail(std::move(s.error()));
    SettingsYamlReader reader(r, cipher);
    auto settings = reader.read_entries(top);
    if (!settings) return fail(to_failure(std::move(settings.error()), top.position));
    r.leave();
    return std::move(*settings);
}

}  // namespace norvane::config
