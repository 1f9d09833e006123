/*
 * Turns profiles.yaml text into an IProfiles and writes one back as YAML text or as JSON. Reading
 * parses the text and walks from the root to the item list and its items, sharing one YamlReader
 * and one YamlPath so that a failure can name its place. YAML output is first built as a value
 * tree, while JSON is appended straight to the caller's string. Fields are picked by a key's
 * position in the key arrays, so those arrays and the code that uses the positions must change
 * together.
 */
#include "libs/records/profiles.hpp"

#include <array>

#include "libs/controller/model/json_writer.hpp"
#include "libs/controller/model/profile_keys.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/field_read.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::config {

using values::YamlNode;
using values::YamlReader;
using values::YamlValue;

namespace {

constexpr std::array<std::string_view, 2> kProfilesKeys{"current", "items"};
// Positions matter: yaml_visit_prf_item treats 0 to 5, 10 and 11 as text and sends 6 to 9 to its
// switch, so a key added in the middle shifts both.
constexpr std::array<std::string_view, 12> kItemKeys{
    "uid", "type", "name", "file", "desc", "url", "selected", "extra", "updated", "option", "home", "owner"};

// An optional record field: the null rule of the value model first, then the
// record's own reader for anything present.
template <class T, class Visit>
Status store_opt(YamlReader& r, const YamlNode* node, std::optional<T>& out, YamlPath& path, Visit&& visit) {
    auto unset = values::yaml_node_is_unset(r, node);
    if (!unset) return std::unexpected(path.wrap(unset.error()));
    if (*unset) {
        // A null form clears the field, so items: null reads as no list and not as an error.
        out.reset();
        return {};
    }
    auto v = visit(r, node, path);
    // The visitor has already put the path on its error, so wrapping it again here would name the
    // place twice.
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

YamlValue optional_text(const std::optional<std::string>& v) {
    return v ? YamlValue(*v) : YamlValue();
}

void json_optional_text(controller::JsonObjectWriter& w, std::string_view key,
                        const std::optional<std::string>& v) {
    v ? w.string(key, *v) : w.null(key);
}

}  // namespace

std::span<const std::string_view> profiles_keys() { return kProfilesKeys; }
std::span<const std::string_view> prf_item_keys() { return kItemKeys; }

Result<PrfItem> yaml_visit_prf_item(YamlReader& r, const YamlNode* node, YamlPath& path) {
    if (node) {
        auto n = r.resolve(*node);
        if (!n) return std::unexpected(path.wrap(n.error()));
        node = *n;
    }
    PrfItem item;
    // A bare dash in the list gives an item with no field set, while an explicit null is not empty
    // and fails on the kind check below.
    if (is_empty_node(r, node)) return item;
    if (node->kind != values::YamlNodeKind::Mapping) {
        return std::unexpected(path.wrap(r.invalid_type_at(*node, "struct PrfItem")));
    }
    // Runs parallel to kItemKeys. A nullptr marks a key that is not plain text: key 4, desc, is
    // stored through this table, but key 8, updated, goes to case 8.
    std::optional<std::string>* texts[] = {&item.uid,  &item.itype, &item.name, &item.file,
                                           &item.desc, &item.url,   nullptr,    nullptr,
                                           nullptr,    nullptr,     &item.home, &item.owner};
    auto status = visit_record(r, *node, kItemKeys, path, [&](std::size_t i, const YamlNode* v) -> Status {
        if (texts[i]) return store(values::yaml_read_opt_string(r, v), *texts[i], path);
        switch (i) {
            case 6:
                return store_opt(r, v, item.selected, path, yaml_visit_prf_selected_list);
            case 7:
                return store_opt(r, v, item.extra, path, yaml_visit_prf_extra);
            case 8:
                return store(values::yaml_read_opt_usize(r, v), item.updated, path);
            case 9:
                return store_opt(r, v, item.option, path, yaml_visit_prf_option);
        }
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return item;
}

Result<std::vector<PrfItem>> yaml_visit_prf_item_list(YamlReader& r, const YamlNode* node, YamlPath& path) {
    std::vector<PrfItem> out;
    if (node) {
        auto n = r.resolve(*node);
        if (!n) return std::unexpected(path.wrap(n.error()));
        node = *n;
    }
    if (is_empty_node(r, node)) return out;
    auto items = r.enter_sequence(*node, "a sequence");
    if (!items) return std::unexpected(path.wrap(items.error()));
    out.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        // The index is on the path while the item is read, so a failure in the third item names
        // [2]. It comes off before the result is looked at, which keeps the path right on both
        // exits.
        path.push_index(i);
        auto item = yaml_visit_prf_item(r, (*items)[i], path);
        path.pop();
        if (!item) {
            // The early return must leave the sequence too, to pair with enter_sequence.
            r.leave();
            return std::unexpected(item.error());
        }
        out.push_back(std::move(*item));
    }
    r.leave();
    return out;
}

Result<IProfiles> visit_profiles_yaml(YamlReader& r, const YamlNode* root) {
    YamlPath path;
    if (root) {
        auto n = r.resolve(*root);
        if (!n) return std::unexpected(n.error());
        root = *n;
    }
    IProfiles doc;
    // Empty text or a lone --- gives a document with neither field set; a written null goes on to
    // the kind check and fails.
    if (is_empty_node(r, root)) return doc;
    if (root->kind != values::YamlNodeKind::Mapping) {
        return std::unexpected(r.invalid_type_at(*root, "struct IProfiles"));
    }
    auto status =
        visit_record(r, *root, kProfilesKeys, path, [&](std::size_t i, const YamlNode* v) -> Status {
            if (i == 0) return store(values::yaml_read_opt_string(r, v), doc.current, path);
            return store_opt(r, v, doc.items, path, yaml_visit_prf_item_list);
        });
    if (!status) return std::unexpected(status.error());
    return doc;
}

Result<IProfiles> read_profiles_yaml(std::string_view text) {
    auto doc = values::YamlDocument::parse(text, 128);
    if (!doc) return std::unexpected(doc.error());
    YamlReader reader(*doc, 128);
    return visit_profiles_yaml(reader, doc->root());
}

// The keys uid, type, name, file and updated are written even when absent, as null; the others are
// then left out. There is no insert for file_data, so it does not survive a write and a read.
YamlValue prf_item_to_yaml(const PrfItem& item) {
    values::YamlMapping m;
    m.insert("uid", optional_text(item.uid));
    m.insert("type", optional_text(item.itype));
    m.insert("name", optional_text(item.name));
    m.insert("file", optional_text(item.file));
    if (item.desc) m.insert("desc", *item.desc);
    if (item.url) m.insert("url", *item.url);
    if (item.selected) {
        values::YamlSequence list;
        for (const auto& s : *item.selected) list.push_back(prf_selected_to_yaml(s));
        m.insert("selected", YamlValue(std::move(list)));
    }
    if (item.extra) m.insert("extra", prf_extra_to_yaml(*item.extra));
    m.insert("updated", item.updated ? YamlValue(*item.updated) : YamlValue());
    if (item.option) m.insert("option", prf_option_to_yaml(*item.option));
    if (item.home) m.insert("home", *item.home);
    if (item.owner) m.insert("owner", *item.owner);
    return YamlValue(std::move(m));
}

// A missing list is written as null and an empty one as an empty sequence, so reading the text
// back keeps the two apart.
YamlValue profiles_to_yaml(const IProfiles& profiles) {
    values::YamlMapping m;
    m.insert("current", optional_text(profiles.current));
    if (profiles.items) {
        values::YamlSequence list;
        list.reserve(profiles.items->size());
        for (const auto& item : *profiles.items) list.push_back(prf_item_to_yaml(item));
        m.insert("items", YamlValue(std::move(list)));
    } else {
        m.insert("items", YamlValue());
    }
    return YamlValue(std::move(m));
}

Result<std::string> write_profiles_yaml(const IProfiles& profiles) {
    auto body = values::write_yaml_value(profiles_to_yaml(profiles));
    if (!body) return std::unexpected(body.error().context("failed to write the profiles document"));
    // The header starts with #, so the parser takes it as a comment when the text is read back.
    return std::string(kProfilesHeader) + "\n\n" + *body;
}

// Mirrors prf_item_to_yaml key by key; a change to which keys are written when absent must be made
// in both.
void write_prf_item_json(std::string& out, const PrfItem& item) {
    controller::JsonObjectWriter w(out);
    json_optional_text(w, "uid", item.uid);
    json_optional_text(w, "type", item.itype);
    json_optional_text(w, "name", item.name);
    json_optional_text(w, "file", item.file);
    if (item.desc) w.string("desc", *item.desc);
    if (item.url) w.string("url", *item.url);
    if (item.selected) {
        // The value is appended to the string that key() returns, so brackets and commas are
        // written by hand: three entries get commas before indexes 1 and 2.
        std::string& list = w.key("selected");
        list += '[';
        for (std::size_t i = 0; i < item.selected->size(); ++i) {
            if (i) list += ',';
            write_prf_selected_json(list, (*item.selected)[i]);
        }
        list += ']';
    }
    if (item.extra) write_prf_extra_json(w.key("extra"), *item.extra);
    item.updated ? w.unsigned_int("updated", *item.updated) : w.null("updated");
    if (item.option) write_prf_option_json(w.key("option"), *item.option);
    if (item.home) w.string("home", *item.home);
    if (item.owner) w.string("owner", *item.owner);
    w.close();
}

void write_profiles_json(std::string& out, const IProfiles& profiles) {
    controller::JsonObjectWriter w(out);
    json_optional_text(w, "current", profiles.current);
    if (profiles.items) {
        std::string& list = w.key("items");
        list += '[';
        for (std::size_t i = 0; i < profiles.items->size(); ++i) {
            if (i) list += ',';
            write_prf_item_json(list, (*profiles.items)[i]);
        }
        list += ']';
    } else {
        w.null("items");
    }
    w.close();
}

Status check_profile_file_name(std::string_view name) {
    // Two dots are refused anywhere, so x..yaml fails as well as ../a, and a single dot needs its
    // own test. The length 4 is given because the character set ends in a NUL: without it the set
    // would stop short and a name holding a NUL would pass.
    bool bad = name.empty() || name == "." || name.find("..") != std::string_view::npos ||
               name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
    if (bad) return fail("profile file name must be a bare file name inside the profiles folder");
    return {};
}

}  // namespace norvane::config
