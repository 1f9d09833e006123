/*
 * Turns YAML nodes into strings, booleans, bounded integers, lists and general JSON values. A
 * reader resolves an alias to its anchored node, checks style and tag where they matter, parses
 * the text and, for the smaller integers, narrows the 64-bit result. The optional readers ask
 * yaml_node_is_unset first and call the value reader for a node that is set. Code that enters a
 * collection has to leave it again on success and on failure, because nested calls share the
 * YamlReader.
 */
#include "libs/values/field_read.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "libs/values/scalar.hpp"

namespace norvane::values {

namespace {

Result<const YamlNode*> resolved(YamlReader& r, const YamlNode& node) {
    return r.resolve(node);
}

// A scalar the boolean and integer readers accept: plain without a tag or
// with the expected core tag, or a literal block with that tag.
bool typed_scalar(const YamlReader& r, const YamlNode& n, std::string_view core_tag) {
    if (!n.is_scalar()) return false;
    std::string_view tag = r.tag(n);
    if (n.style == YamlScalarStyle::Plain) return tag.empty() || tag == core_tag;
    // Quoted scalars end here and are refused whatever their tag, so `'80'` does not read as an
    // integer nor `"true"` as a boolean.
    return n.style == YamlScalarStyle::Literal && tag == core_tag;
}

// Integer readers work on the resolved node so that a failure names its position.
Result<std::uint64_t> parse_unsigned_node(const YamlReader& r, const YamlNode& n, std::string_view name) {
    if (typed_scalar(r, n, kYamlIntTag)) {
        // Text that does not parse, such as `08` or a negative number, falls through to the same
        // type failure as a wrong style or tag.
        if (auto v = parse_unsigned_text(r.text(n))) return *v;
    }
    return fail(r.invalid_type_at(n, name));
}

Result<std::int64_t> parse_signed_node(const YamlReader& r, const YamlNode& n, std::string_view name) {
    if (typed_scalar(r, n, kYamlIntTag)) {
        if (auto v = parse_signed_text(r.text(n))) return *v;
    }
    return fail(r.invalid_type_at(n, name));
}

Result<std::uint64_t> read_unsigned(YamlReader& r, const YamlNode& node, std::string_view name) {
    auto n = resolved(r, node);
    if (!n) return fail(std::move(n.error()));
    return parse_unsigned_node(r, **n, name);
}

// Int and Wide must agree in signedness, because both limits are cast to Wide before the
// comparison: the i16 minimum cast to an unsigned 64-bit type would be huge and would refuse small
// values. With Int as u8, 255 passes and 300 yields an invalid value failure.
template <class Int, class Wide>
Result<Int> narrow(Wide v, std::string_view name) {
    if (v >= static_cast<Wide>(std::numeric_limits<Int>::min()) &&
        v <= static_cast<Wide>(std::numeric_limits<Int>::max())) {
        return static_cast<Int>(v);
    }
    if constexpr (std::is_signed_v<Wide>) {
        return fail(invalid_value(found_signed(v), name));
    } else {
        return fail(invalid_value(found_unsigned(v), name));
    }
}

// Parses at 64 bits before narrowing, so that a number which is merely too large is reported as an
// invalid value with its digits, while text that is no integer is an invalid type. narrow sees no
// node, so the position is added to its failure here.
template <class Int, class Wide>
Result<Int> read_narrowed(YamlReader& r, const YamlNode& node, std::string_view name) {
    auto n = resolved(r, node);
    if (!n) return fail(std::move(n.error()));
    Result<Wide> wide;
    if constexpr (std::is_signed_v<Wide>) {
        wide = parse_signed_node(r, **n, name);
    } else {
        wide = parse_unsigned_node(r, **n, name);
    }
    if (!wide) return fail(std::move(wide.error()));
    auto v = narrow<Int, Wide>(*wide, name);
    if (!v) return fail(r.at(**n, v.error()));
    return *v;
}

// Quoted and block scalars, and plain ones tagged as strings or with `!`, are settled first and
// stay text even if they look like numbers. The null tag comes next and admits null spellings
// alone. Under other tags a plain scalar is typed by its text.
Result<nlohmann::json> scalar_json(const YamlReader& r, const YamlNode& n) {
    std::string_view text = r.text(n);
    std::string_view tag = r.tag(n);
    if (n.style != YamlScalarStyle::Plain || tag == kYamlStrTag || tag == "!")
        return nlohmann::json(std::string(text));
    if (tag == kYamlNullTag) {
        if (is_tagged_null_text(text)) return nlohmann::json(nullptr);
        return fail(r.at(n, invalid_value(found_string(text), "null")));
    }
    YamlValue v = resolve_plain_scalar(text);
    // A general value holds an integer beyond 64 bits as the number it is.
    if (v.written_plain() && !is_leading_zero_digits(text)) {
        if (auto f = parse_float_text(text)) return nlohmann::json(*f);
    }
    switch (v.kind()) {
        case YamlKind::Null:
            return nlohmann::json(nullptr);
        case YamlKind::Bool:
            return nlohmann::json(v.as_bool());
        case YamlKind::UInt:
            return nlohmann::json(v.as_uint());
        case YamlKind::Int:
            return nlohmann::json(v.as_int());
        // A JSON value holds finite numbers only.
        case YamlKind::Float:
            return std::isfinite(v.as_float()) ? nlohmann::json(v.as_float()) : nlohmann::json(nullptr);
        default:
            return nlohmann::json(std::string(text));
    }
}

}  // namespace

// Accepts a scalar of whatever style or tag and returns its text unconverted: `0x1F` stays `0x1F`,
// and a plain `null` is the four-letter text. Null handling is left to the optional readers.
Result<std::string> yaml_read_string_value(YamlReader& r, const YamlNode& node) {
    auto n = resolved(r, node);
    if (!n) return fail(std::move(n.error()));
    if (!(*n)->is_scalar()) return fail(r.invalid_type_at(**n, "a string"));
    return std::string(r.text(**n));
}

Result<std::string> yaml_read_plain_string_value(YamlReader& r, const YamlNode& node) {
    return yaml_read_string_value(r, node);
}

Result<std::vector<std::string>> yaml_read_string_list(YamlReader& r, const YamlNode* node) {
    std::vector<std::string> out;
    if (!node) return out;
    auto n = resolved(r, *node);
    if (!n) return fail(std::move(n.error()));
    // Covers a key with nothing after it. A written `~` is not empty text and goes on to
    // enter_sequence.
    if ((*n)->is_plain() && r.text(**n).empty()) return out;
    auto items = r.enter_sequence(**n, "a sequence");
    if (!items) return fail(std::move(items.error()));
    out.reserve(items->size());
    for (const YamlNode* item : *items) {
        auto s = yaml_read_string_value(r, *item);
        if (!s) {
            // The sequence has been entered by now, so this early return has to leave it as the
            // normal end does.
            r.leave();
            return fail(std::move(s.error()));
        }
        out.push_back(std::move(*s));
    }
    r.leave();
    return out;
}

Result<bool> yaml_read_bool_value(YamlReader& r, const YamlNode& node) {
    auto n = resolved(r, node);
    if (!n) return fail(std::move(n.error()));
    if (typed_scalar(r, **n, kYamlBoolTag)) {
        if (auto b = parse_bool_text(r.text(**n))) return *b;
    }
    return fail(r.invalid_type_at(**n, "a boolean"));
}

Result<std::uint8_t> narrow_to_u8(std::uint64_t v) {
    return narrow<std::uint8_t>(v, "u8");
}
Result<std::uint16_t> narrow_to_u16(std::uint64_t v) {
    return narrow<std::uint16_t>(v, "u16");
}
Result<std::int16_t> narrow_to_i16(std::int64_t v) {
    return narrow<std::int16_t>(v, "i16");
}
Result<std::int32_t> narrow_to_i32(std::int64_t v) {
    return narrow<std::int32_t>(v, "i32");
}

Result<std::uint8_t> yaml_read_u8_value(YamlReader& r, const YamlNode& node) {
    return read_narrowed<std::uint8_t, std::uint64_t>(r, node, "u8");
}
Result<std::uint16_t> yaml_read_u16_value(YamlReader& r, const YamlNode& node) {
    return read_narrowed<std::uint16_t, std::uint64_t>(r, node, "u16");
}
Result<std::int16_t> yaml_read_i16_value(YamlReader& r, const YamlNode& node) {
    return read_narrowed<std::int16_t, std::int64_t>(r, node, "i16");
}
Result<std::int32_t> yaml_read_i32_value(YamlReader& r, const YamlNode& node) {
    return read_narrowed<std::int32_t, std::int64_t>(r, node, "i32");
}
Result<std::uint64_t> yaml_read_u64_value(YamlReader& r, const YamlNode& node) {
    return read_unsigned(r, node, "u64");
}
Result<std::uint64_t> yaml_read_usize_value(YamlReader& r, const YamlNode& node) {
    return read_unsigned(r, node, "usize");
}

Result<nlohmann::json> yaml_read_json_value(YamlReader& r, const YamlNode& node) {
    auto n = resolved(r, node);
    if (!n) return fail(std::move(n.error()));
    const YamlNode& v = **n;
    if (v.is_scalar()) return scalar_json(r, v);
    // A failed enter leaves nothing to undo, so this return has no leave; the returns after it all
    // call leave first.
    if (auto s = r.enter(v); !s) return fail(std::move(s.error()));
    auto kids = r.document().children(v);
    nlohmann::json out;
    if (v.kind == YamlNodeKind::Sequence) {
        out = nlohmann::json::array();
        for (auto i : kids) {
            auto item = yaml_read_json_value(r, r.document().node(i));
            if (!item) {
                r.leave();
                return item;
            }
            out.push_back(std::move(*item));
        }
    } else {
        out = nlohmann::json::object();
        // A mapping's children are a flat run of key, value, key, value, so the step is two: `{b:
        // 1, a: 2}` gives i = 0 and i = 2. The bound on i + 1 keeps the value index inside the
        // run.
        for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
            auto key = yaml_read_string_value(r, r.document().node(kids[i]));
            if (!key) {
                r.leave();
                return fail(std::move(key.error()));
            }
            auto value = yaml_read_json_value(r, r.document().node(kids[i + 1]));
            if (!value) {
                r.leave();
                return value;
            }
            // Assignment through operator[] is what lets the later of two equal keys win; an
            // insert would keep the first.
            out[std::move(*key)] = std::move(*value);
        }
    }
    r.leave();
    return out;
}

Result<bool> yaml_node_is_unset(YamlReader& r, const YamlNode*& node) {
    if (!node) return true;
    auto n = resolved(r, *node);
    if (!n) return fail(std::move(n.error()));
    // yaml_read_opt hands this same pointer to the value reader afterwards, so the swap makes that
    // reader start from the anchored node.
    node = *n;
    if (!node->is_plain()) return false;
    std::string_view tag = r.tag(*node);
    std::string_view text = r.text(*node);
    if (tag.empty()) return is_null_text(text);
    if (tag == kYamlNullTag) {
        // An explicit null tag on other plain text is not passed on as a string: `!!null x` fails
        // here.
        if (is_tagged_null_text(text)) return true;
        return fail(r.at(*node, invalid_value(found_string(text), "null")));
    }
    // Some other tag makes the text a value, so `!!str null` is read as the text `null`.
    return false;
}

Result<std::optional<std::string>> yaml_read_opt_string(YamlReader& r, const YamlNode* node) {
    return yaml_read_opt(r, node, yaml_read_string_value);
}
Result<std::optional<std::string>> yaml_read_opt_plain_string(YamlReader& r, const YamlNode* node) {
    return yaml_read_opt(r, node, yaml_read_plain_string_value);
}
Result<std::optional<std::vector<std::string>>> yaml_read_opt_string_list(YamlReader& r,
                                                                          const YamlNode* node) {
    // yaml_read_opt calls its reader with a node reference while the list reader takes a pointer,
    // hence the adapter.
    return yaml_read_opt(r, node,
                         [](YamlReader& rr, const YamlNode& n) { return yaml_read_string_list(rr, &n); });
}
// A written null leaves the field unset, whereas `.inf` yields a set field that holds JSON null.
Result<std::optional<nlohmann::json>> yaml_read_opt_json_value(YamlReader& r, const YamlNode* node) {
    return yaml_read_opt(r, node, yaml_read_json_value);
}
Result<std::optional<bool>> yaml_read_opt_bool(YamlReader& r, const YamlNode* node) {
    return yaml_read_opt(r, node, yaml_read_bool_value);
}
Result<std::optional<std::uint8_t>> yaml_read_opt_u8(YamlReader& r, const YamlNode* node) {
    return yaml_read_opt(r, node, yaml_read_u8_value);
}
Result<std::optional<std::uint16_t>> yaml_read_opt_u16(YamlReader& r, const YamlNode* node) {
    return yaml_read_opt(r, node, yaml_read_u16_value);
}
Result<std::optional<std::int16_t>> yaml_read_opt_i16(YamlReader& r, const YamlNode* node) {
    return yaml_read_opt(r, node, yaml_read_i16_value);
}
Result<std::optional<std::int32_t>> yaml_read_opt_i32(YamlReader& r, const YamlNode* node) {
    return yaml_read_opt(r, node, yaml_read_i32_value);
}
Result<std::optional<std::uint64_t>> yaml_read_opt_u64(YamlReader& r, const YamlNode* node) {
    return yaml_read_opt(r, node, yaml_read_u64_value);
}
Result<std::optional<std::uint64_t>> yaml_read_opt_usize(YamlReader& r, const YamlNode* node) {
    return yaml_read_opt(r, node, yaml_read_usize_value);
}

}  // namespace norvane::values
