/*
 * Converts the records of a profile item between memory and two outside forms, YAML and JSON. The
 * YAML readers resolve a node, settle whether it is empty or a mapping, and let visit_record hand
 * over the members by their index in a key table. The JSON readers walk a parsed value and also
 * take arrays, whose elements stand for the members in the order of the same table, so the tables
 * and the code that uses their indexes must change together. YAML failures are wrapped with the
 * path, JSON failures have none. Both option writers go through each_option, which keeps their
 * keys and order alike.
 */
#include "libs/records/profile_records.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "libs/controller/model/json_writer.hpp"
#include "libs/controller/model/profile_keys.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/field_read.hpp"

namespace norvane::config {

using values::YamlNode;
using values::YamlReader;

namespace {

// Index 0 is "name" and index 1 is "now"; yaml_visit_prf_selected picks its target by that index.
constexpr std::array<std::string_view, 2> kSelectedKeys{"name", "now"};
// The order has to match the pointer arrays in both readers of the usage figures. It is also the
// order of the JSON array form, and decides which missing key is reported first.
constexpr std::array<std::string_view, 4> kExtraKeys{"upload", "download", "total", "expire"};
// A key's position is its case number in json_option_field and in yaml_visit_prf_option, and its
// place in the JSON array form: "merge" is 7 in all three. Moving a key without its cases would
// fill the wrong option.
constexpr std::array<std::string_view, 12> kOptionKeys{"user_agent",
                                                       "with_proxy",
                                                       "self_proxy",
                                                       "update_interval",
                                                       "timeout_seconds",
                                                       "danger_accept_invalid_certs",
                                                       "allow_auto_update",
                                                       "merge",
                                                       "script",
                                                       "rules",
                                                       "proxies",
                                                       "groups"};

// A null node passes through as a success, so callers still have to test the pointer, which they
// do with is_empty_node or record_shape. A failure gets its path here and must not be wrapped
// again.
Result<const YamlNode*> resolve(YamlReader& r, const YamlNode* node, const YamlPath& path) {
    if (!node) return node;
    auto n = r.resolve(*node);
    if (!n) return std::unexpected(path.wrap(n.error()));
    return *n;
}

// A mapping, or no node / an empty plain scalar (an empty record); any other
// node fails expecting `expected`.
enum class Shape { Empty, Mapping };
Result<Shape> record_shape(YamlReader& r, const YamlNode* node, std::string_view expected,
                           const YamlPath& path) {
    // This test has to come first, since it also takes the null node that the next line would
    // dereference.
    if (is_empty_node(r, node)) return Shape::Empty;
    if (node->kind == values::YamlNodeKind::Mapping) return Shape::Mapping;
    return std::unexpected(path.wrap(r.invalid_type_at(*node, expected)));
}

// Changes `out` only on success. The failure is handed on as it is, without the key it belongs to.
Status json_member(const values::JsonValue& v, std::optional<std::string>& out) {
    auto s = json_read_opt_string(v);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

// Reads `v` into the option at index `i` of kOptionKeys. The three lambdas turn a typed result
// into a status and store the value only on success, so a bad value leaves its option unset or as
// it was.
Status json_option_field(const values::JsonValue& v, std::size_t i, PrfOption& o) {
    auto text = [&](std::optional<std::string>& f) { return json_member(v, f); };
    auto flag = [&](std::optional<bool>& f) -> Status {
        auto b = json_read_opt_bool(v);
        if (!b) return std::unexpected(b.error());
        f = *b;
        return {};
    };
    auto number = [&](std::optional<std::uint64_t>& f) -> Status {
        auto n = json_read_opt_u64(v);
        if (!n) return std::unexpected(n.error());
        f = *n;
        return {};
    };
    switch (i) {
        case 0:
            return text(o.user_agent);
        case 1:
            return flag(o.with_proxy);
        case 2:
            return flag(o.self_proxy);
        case 3:
            return number(o.update_interval);
        case 4:
            return number(o.timeout_seconds);
        case 5:
            return flag(o.danger_accept_invalid_certs);
        case 6:
            return flag(o.allow_auto_update);
        case 7:
            return text(o.merge);
        case 8:
            return text(o.script);
        case 9:
            return text(o.rules);
        case 10:
            return text(o.proxies);
        case 11:
            return text(o.groups);
    }
    // Reached only by an index beyond the table, which both calls in visit_prf_option_json rule
    // out.
    return {};
}

// Calls `field` for each option, set or not, so the callback decides what to do with unset ones.
// It must accept optionals of text, flag and number. An option missing from this list would still
// be read but never be written, in either form.
template <class Field>
void each_option(const PrfOption& o, Field&& field) {
    field("user_agent", o.user_agent);
    field("with_proxy", o.with_proxy);
    field("self_proxy", o.self_proxy);
    field("update_interval", o.update_interval);
    field("timeout_seconds", o.timeout_seconds);
    field("danger_accept_invalid_certs", o.danger_accept_invalid_certs);
    field("allow_auto_update", o.allow_auto_update);
    field("merge", o.merge);
    field("script", o.script);
    field("rules", o.rules);
    field("proxies", o.proxies);
    field("groups", o.groups);
}

// An absent text becomes a default YamlValue, which keeps the key in the mapping as null. A text
// that is set but empty stays a text.
values::YamlValue optional_text(const std::optional<std::string>& v) {
    return v ? values::YamlValue(*v) : values::YamlValue();
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run; the same
// holds for the two functions below.
std::span<const std::string_view> prf_selected_keys() {
    return kSelectedKeys;
}
std::span<const std::string_view> prf_extra_keys() {
    return kExtraKeys;
}
std::span<const std::string_view> prf_option_keys() {
    return kOptionKeys;
}

// A missing or empty node is no failure here: it gives a choice with neither name nor "now" set.
Result<PrfSelected> yaml_visit_prf_selected(YamlReader& r, const YamlNode* node, YamlPath& path) {
    auto n = resolve(r, node, path);
    if (!n) return std::unexpected(n.error());
    auto shape = record_shape(r, *n, "struct PrfSelected", path);
    if (!shape) return std::unexpected(shape.error());
    PrfSelected out;
    if (*shape == Shape::Empty) return out;
    // The first star takes the pointer out of the Result, the second follows it. It cannot be null
    // at this point, because the empty shape has already returned.
    auto status = visit_record(r, **n, kSelectedKeys, path, [&](std::size_t i, const YamlNode* value) {
        // Both members have the same type, so the conditional names the member itself and store
        // writes into the record.
        return store(values::yaml_read_opt_string(r, value), i == 0 ? out.name : out.now, path);
    });
    if (!status) return std::unexpected(status.error());
    return out;
}

// An empty node gives an empty list, so this reader does not tell "not given" from "none", as
// visit_prf_selected_list_json does.
Result<std::vector<PrfSelected>> yaml_visit_prf_selected_list(YamlReader& r, const YamlNode* node,
                                                              YamlPath& path) {
    std::vector<PrfSelected> out;
    auto n = resolve(r, node, path);
    if (!n) return std::unexpected(n.error());
    if (is_empty_node(r, *n)) return out;
    // Once this has succeeded, r.leave() has to run on every way out, which is why it stands both
    // in the failing branch of the loop and after it. The returns above come before the sequence
    // is entered.
    auto items = r.enter_sequence(**n, "a sequence");
    if (!items) return std::unexpected(path.wrap(items.error()));
    for (std::size_t i = 0; i < items->size(); ++i) {
        path.push_index(i);
        auto item = yaml_visit_prf_selected(r, (*items)[i], path);
        // The index belongs to the path only while its item is read. A failure has been wrapped
        // with the path by then, so popping before the check loses nothing, and the path is
        // restored for the caller in both cases.
        path.pop();
        if (!item) {
            r.leave();
            return std::unexpected(item.error());
        }
        out.push_back(std::move(*item));
    }
    r.leave();
    return out;
}

Result<PrfExtra> yaml_visit_prf_extra(YamlReader& r, const YamlNode* node, YamlPath& path) {
    auto n = resolve(r, node, path);
    if (!n) return std::unexpected(n.error());
    // Usage figures have no empty form, unlike the choices and the options, so an empty node is
    // reported as lacking the first key, "upload".
    if (is_empty_node(r, *n)) {
        Failure missing = values::missing_field("upload");
        // The position can be added only when there is a node to take it from; with a null node
        // the failure has just the path.
        return std::unexpected(path.wrap(*n ? r.at(**n, missing) : missing));
    }
    if ((*n)->kind != values::YamlNodeKind::Mapping) {
        return std::unexpected(path.wrap(r.invalid_type_at(**n, "struct PrfExtra")));
    }
    PrfExtra out;
    // Same order as kExtraKeys, so one index serves for the key, the target and the `given` mark.
    std::uint64_t* fields[] = {&out.upload, &out.download, &out.total, &out.expire};
    bool given[4] = {};
    auto status = visit_record(r, **n, kExtraKeys, path, [&](std::size_t i, const YamlNode* value) -> Status {
        given[i] = true;
        // A key without a value is refused, because the figures are plain numbers with no unset
        // state, and the next line needs a node to refer to.
        if (!value) return std::unexpected(path.wrap(values::invalid_type("unit value", "u64")));
        return store(values::yaml_read_u64_value(r, *value), *fields[i], path);
    });
    // Checked before the search for missing keys, so a bad value is reported ahead of an absent
    // one.
    if (!status) return std::unexpected(status.error());
    // Names the first missing key in table order: with only "upload" and "total" given, the
    // failure is about "download".
    for (std::size_t i = 0; i < kExtraKeys.size(); ++i) {
        if (!given[i]) return std::unexpected(path.wrap(r.at(**n, values::missing_field(kExtraKeys[i]))));
    }
    return out;
}

// A missing or empty node gives a record with no option set. Keys may come in any order, as the
// index and not the position picks the option.
Result<PrfOption> yaml_visit_prf_option(YamlReader& r, const YamlNode* node, YamlPath& path) {
    auto n = resolve(r, node, path);
    if (!n) return std::unexpected(n.error());
    auto shape = record_shape(r, *n, "struct PrfOption", path);
    if (!shape) return std::unexpected(shape.error());
    PrfOption o;
    if (*shape == Shape::Empty) return o;
    // The optional readers are given the pointer as it is, so there is no separate null test as in
    // yaml_visit_prf_extra. The case numbers are the same as in json_option_field.
    auto status = visit_record(r, **n, kOptionKeys, path, [&](std::size_t i, const YamlNode* v) -> Status {
        switch (i) {
            case 0:
                return store(values::yaml_read_opt_string(r, v), o.user_agent, path);
            case 1:
                return store(values::yaml_read_opt_bool(r, v), o.with_proxy, path);
            case 2:
                return store(values::yaml_read_opt_bool(r, v), o.self_proxy, path);
            case 3:
                return store(values::yaml_read_opt_u64(r, v), o.update_interval, path);
            case 4:
                return store(values::yaml_read_opt_u64(r, v), o.timeout_seconds, path);
            case 5:
                return store(values::yaml_read_opt_bool(r, v), o.danger_accept_invalid_certs, path);
            case 6:
                return store(values::yaml_read_opt_bool(r, v), o.allow_auto_update, path);
            case 7:
                return store(values::yaml_read_opt_string(r, v), o.merge, path);
            case 8:
                return store(values::yaml_read_opt_string(r, v), o.script, path);
            case 9:
                return store(values::yaml_read_opt_string(r, v), o.rules, path);
            case 10:
                return store(values::yaml_read_opt_string(r, v), o.proxies, path);
            case 11:
                return store(values::yaml_read_opt_string(r, v), o.groups, path);
        }
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return o;
}

// Null gives no value while [] gives an empty list, so a caller can tell "not given" from "none".
// The first bad item ends the reading, and nothing of the list is returned.
Result<std::optional<std::vector<PrfSelected>>> visit_prf_selected_list_json(const values::JsonValue& v) {
    using Out = std::optional<std::vector<PrfSelected>>;
    if (v.is_null()) return Out();
    if (!v.is_array())
        return std::unexpected(values::invalid_type(values::describe_json_value(v), "a sequence"));
    std::vector<PrfSelected> list;
    for (const auto& item : v) {
        PrfSelected s;
        // Looks up just the two keys, so other members are passed over and a missing one leaves
        // its text unset. If both are wrong, the failure is about "name".
        if (item.is_object()) {
            if (auto it = item.find("name"); it != item.end()) {
                if (auto st = json_member(*it, s.name); !st) return std::unexpected(st.error());
            }
            if (auto it = item.find("now"); it != item.end()) {
                if (auto st = json_member(*it, s.now); !st) return std::unexpected(st.error());
            }
        } else if (item.is_array()) {
            // The array form goes by position: ["a","b"] gives name "a" and now "b", ["a"] leaves
            // now unset, and [] leaves both unset.
            if (item.size() > 0) {
                if (auto st = json_member(item[0], s.name); !st) return std::unexpected(st.error());
            }
            if (item.size() > 1) {
                if (auto st = json_member(item[1], s.now); !st) return std::unexpected(st.error());
            }
            // The length is tested last, so a bad first or second element is reported ahead of a
            // third one too many.
            if (item.size() > 2) {
                return std::unexpected(values::invalid_length(item.size(), "fewer elements in array"));
            }
        } else {
            return std::unexpected(
                values::invalid_type(values::describe_json_value(item), "struct PrfSelected"));
        }
        list.push_back(std::move(s));
    }
    return Out(std::move(list));
}

// Null gives nothing, but an object or an array has to supply all four figures; there is no partly
// filled result.
Result<std::optional<PrfExtra>> visit_prf_extra_json(const values::JsonValue& v) {
    using Out = std::optional<PrfExtra>;
    if (v.is_null()) return Out();
    PrfExtra out;
    std::uint64_t* fields[] = {&out.upload, &out.download, &out.total, &out.expire};
    if (v.is_object()) {
        bool given[4] = {};
        // Members in the value's own (ascending key) order.
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t i = 0; i < kExtraKeys.size(); ++i) {
                if (it.key() != kExtraKeys[i]) continue;
                // Because the members come in key order, a bad "download" is reported before a bad
                // "upload", although the table has them the other way round. Keys outside the
                // table never get this far and are ignored.
                auto n = json_read_u64(it.value());
                if (!n) return std::unexpected(n.error());
                *fields[i] = *n;
                given[i] = true;
            }
        }
        // Missing keys go by table order again, so {} fails on "upload".
        for (std::size_t i = 0; i < kExtraKeys.size(); ++i) {
            if (!given[i]) return std::unexpected(values::missing_field(kExtraKeys[i]));
        }
        return Out(out);
    }
    if (v.is_array()) {
        for (std::size_t i = 0; i < kExtraKeys.size(); ++i) {
            // The test sits inside the loop so that v[i] is not asked for an element that is not
            // there. It also sets the order of failures: [1,"x"] fails on its second element,
            // [1,2] on its length of 2.
            if (i >= v.size()) {
                return std::unexpected(values::invalid_length(v.size(), "struct PrfExtra with 4 elements"));
            }
            auto n = json_read_u64(v[i]);
            if (!n) return std::unexpected(n.error());
            *fields[i] = *n;
        }
        // Reached only after four good numbers, so [1,2,3,4,5] fails on its length of 5.
        if (v.size() > kExtraKeys.size()) {
            return std::unexpected(values::invalid_length(v.size(), "fewer elements in array"));
        }
        return Out(out);
    }
    return std::unexpected(values::invalid_type(values::describe_json_value(v), "struct PrfExtra"));
}

// Null gives no record at all, while {} and [] both give a record with no option set.
Result<std::optional<PrfOption>> visit_prf_option_json(const values::JsonValue& v) {
    using Out = std::optional<PrfOption>;
    if (v.is_null()) return Out();
    PrfOption o;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t i = 0; i < kOptionKeys.size(); ++i) {
                // Keys outside the table match no entry and are ignored, so a misspelt option is
                // dropped without a failure.
                if (it.key() != kOptionKeys[i]) continue;
                if (auto s = json_option_field(it.value(), i, o); !s) return std::unexpected(s.error());
            }
        }
        return Out(std::move(o));
    }
    if (v.is_array()) {
        // Stops at the shorter of the two: ["a",true] sets user_agent and with_proxy and leaves
        // the rest unset. A thirteenth element is not read but refused by the length test below,
        // after the first twelve.
        for (std::size_t i = 0; i < v.size() && i < kOptionKeys.size(); ++i) {
            if (auto s = json_option_field(v[i], i, o); !s) return std::unexpected(s.error());
        }
        if (v.size() > kOptionKeys.size()) {
            return std::unexpected(values::invalid_length(v.size(), "fewer elements in array"));
        }
        return Out(std::move(o));
    }
    return std::unexpected(values::invalid_type(values::describe_json_value(v), "struct PrfOption"));
}

values::YamlValue prf_selected_to_yaml(const PrfSelected& s) {
    values::YamlMapping m;
    m.insert("name", optional_text(s.name));
    m.insert("now", optional_text(s.now));
    return values::YamlValue(std::move(m));
}

// Zeros are written too: yaml_visit_prf_extra fails when one of the four keys is missing, so
// leaving one out would make the saved record unreadable.
values::YamlValue prf_extra_to_yaml(const PrfExtra& e) {
    values::YamlMapping m;
    m.insert("upload", e.upload);
    m.insert("download", e.download);
    m.insert("total", e.total);
    m.insert("expire", e.expire);
    return values::YamlValue(std::move(m));
}

values::YamlValue prf_option_to_yaml(const PrfOption& o) {
    values::YamlMapping m;
    each_option(o, [&](std::string_view key, const auto& field) {
        // Tests whether the option is set and not its value, so a set false is written. For
        // allow_auto_update this matters, as an unset one counts as allowed.
        if (field) m.insert(values::YamlValue(key), values::YamlValue(*field));
    });
    return values::YamlValue(std::move(m));
}

void write_prf_selected_json(std::string& out, const PrfSelected& s) {
    controller::JsonObjectWriter w(out);
    // An unset text is written as null and not left out, which keeps this form in step with the
    // YAML one.
    s.name ? w.string("name", *s.name) : w.null("name");
    s.now ? w.string("now", *s.now) : w.null("now");
    w.close();
}

// All four are written even at 0, since visit_prf_extra_json refuses an object that lacks one.
void write_prf_extra_json(std::string& out, const PrfExtra& e) {
    controller::JsonObjectWriter w(out);
    w.unsigned_int("upload", e.upload);
    w.unsigned_int("download", e.download);
    w.unsigned_int("total", e.total);
    w.unsigned_int("expire", e.expire);
    w.close();
}

// The lambda is compiled for each kind of optional that each_option passes, and the type held
// picks the writer call. Whatever is neither flag nor number goes to string(), so a new kind of
// option needs its own branch.
void write_prf_option_json(std::string& out, const PrfOption& o) {
    controller::JsonObjectWriter w(out);
    each_option(o, [&](std::string_view key, const auto& field) {
        if (!field) return;
        using T = std::remove_cvref_t<decltype(*field)>;
        if constexpr (std::is_same_v<T, bool>) {
            w.boolean(key, *field);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            w.unsigned_int(key, *field);
        } else {
            w.string(key, *field);
        }
    });
    // Ends the object, so it has to come after each_option has passed its last option.
    w.close();
}

}  // namespace norvane::config
