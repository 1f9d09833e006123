/*
 * Turns YAML text into a flat node table and then lets a reader walk it under limits. parse()
 * feeds parser events one by one to the builder, which appends nodes, child indices and text to
 * the document's shared arrays and keeps a stack of the containers still open. Aliases stay as
 * nodes that point at their target, along with a count of the events they stand for. The reader
 * follows them on demand and charges that count against a replay limit, while a separate budget
 * bounds nesting. Failures carry the position of the node or event concerned.
 */
#include "libs/values/yaml_node.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "libs/values/libyaml_parser.hpp"
#include "libs/values/scalar.hpp"

namespace norvane::values {

namespace {

YamlScalarStyle style_of(yaml_scalar_style_t s) {
    switch (s) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            return YamlScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            return YamlScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE:
            return YamlScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE:
            return YamlScalarStyle::Folded;
        default:
            return YamlScalarStyle::Plain;
    }
}

}  // namespace

class YamlDocumentBuilder {
public:
    YamlDocumentBuilder(YamlDocument& doc, int max_depth) : doc_(doc), max_depth_(max_depth) {}

    // A failure, or nothing when the event was taken.
    std::optional<Failure> on_event(const yaml_event_t& e) {
        // Counts each event handed over, including those that make no node; resolve() scales its
        // replay limit by this total.
        ++doc_.events_;
        switch (e.type) {
            case YAML_SCALAR_EVENT: {
                YamlNode& n = add(YamlNodeKind::Scalar, e);
                n.style = style_of(e.data.scalar.style);
                std::string_view text = detail::scalar_text(e);
                // Text is kept as offset and length because strings_ may move its buffer as it
                // grows.
                n.text_offset = static_cast<std::uint32_t>(doc_.strings_.size());
                n.text_length = static_cast<std::uint32_t>(text.size());
                doc_.strings_.append(text);
                set_tag(n, detail::cstr(e.data.scalar.tag));
                finish(n.index, detail::cstr(e.data.scalar.anchor), 1);
                return std::nullopt;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // Checked before a node is added. With max_depth 2, "[[a]]" passes and the third
                // bracket of "[[[" fails; scalars take no depth.
                if (static_cast<int>(open_.size()) >= max_depth_) {
                    return detail::recursion_limit_failure(e.start_mark);
                }
                bool seq = e.type == YAML_SEQUENCE_START_EVENT;
                YamlNode& n = add(seq ? YamlNodeKind::Sequence : YamlNodeKind::Mapping, e);
                set_tag(n, detail::cstr(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag));
                Open o;
                o.index = n.index;
                o.anchor = detail::cstr(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
                open_.push_back(std::move(o));
                return std::nullopt;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                // The children are known only now, so a container's list is written when it
                // closes. Inner containers have already written theirs, which keeps each list
                // contiguous: for "[a, [b, c]]" the inner pair fills slots 0 and 1, the outer pair
                // slots 2 and 3.
                Open o = std::move(open_.back());
                open_.pop_back();
                // Looked up again by index, since nodes added in between may have reallocated
                // nodes_.
                YamlNode& n = doc_.nodes_[o.index];
                n.first_child = static_cast<std::uint32_t>(doc_.children_.size());
                n.child_count = static_cast<std::uint32_t>(o.children.size());
                doc_.children_.insert(doc_.children_.end(), o.children.begin(), o.children.end());
                // The extra 1 is the end event; the start event was counted when the container
                // opened. "[a, b]" thus comes to 1 + 1 + 1 + 1 = 4.
                finish(o.index, o.anchor, saturating_add(o.expanded, 1));
                return std::nullopt;
            }
            case YAML_ALIAS_EVENT: {
                auto it = anchors_.find(std::string(detail::cstr(e.data.alias.anchor)));
                // Anchors are registered by finish(), so a container's own anchor is not yet known
                // inside it. An alias there fails, or finds an earlier node of the same name, and
                // therefore no cycle can form.
                if (it == anchors_.end())
                    return failure_at("unknown anchor", detail::position_of(e.start_mark));
                YamlNode& n = add(YamlNodeKind::Alias, e);
                n.target = it->second;
                // An alias weighs as much as its target, so nested aliases multiply up. It passes
                // no anchor, which means a target is never itself an alias.
                finish(n.index, {}, doc_.nodes_[it->second].events);
                return std::nullopt;
            }
            default:
                return std::nullopt;
        }
    }

private:
    struct Open {
        std::uint32_t index = 0;
        std::string anchor;
        std::vector<std::uint32_t> children;
        std::uint64_t expanded = 1;  // events so far, aliases counted as what they replay
    };

    // Alias chains can stand for astronomically many events.
    static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
        // Compares against the remaining room instead of adding first, because the unsigned sum
        // would wrap to a small number.
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    }

    // The returned reference holds only until the next add(), which may reallocate nodes_.
    YamlNode& add(YamlNodeKind kind, const yaml_event_t& e) {
        YamlNode n;
        n.kind = kind;
        n.position = detail::position_of(e.start_mark);
        n.index = static_cast<std::uint32_t>(doc_.nodes_.size());
        doc_.nodes_.push_back(n);
        return doc_.nodes_.back();
    }

    void set_tag(YamlNode& n, std::string_view tag) {
        n.tag_offset = static_cast<std::uint32_t>(doc_.strings_.size());
        n.tag_length = static_cast<std::uint32_t>(tag.size());
        doc_.strings_.append(tag);
    }

    void finish(std::uint32_t index, std::string_view anchor, std::uint64_t expanded) {
        doc_.nodes_[index].events = expanded;
        // A repeated anchor name replaces the earlier one for later aliases; aliases already built
        // keep the index they took.
        if (!anchor.empty()) anchors_[std::string(anchor)] = index;
        // With no container open, the finished node is the document's root. Otherwise it joins the
        // innermost container, in event order, so a mapping's children alternate key and value.
        if (open_.empty()) {
            doc_.root_ = index;
        } else {
            open_.back().children.push_back(index);
            open_.back().expanded = saturating_add(open_.back().expanded, expanded);
        }
    }

    YamlDocument& doc_;
    int max_depth_;
    std::vector<Open> open_;
    std::unordered_map<std::string, std::uint32_t> anchors_;
};

Result<YamlDocument> YamlDocument::parse(std::string_view text, int max_depth) {
    YamlDocument doc;
    YamlDocumentBuilder builder(doc, max_depth);
    detail::EventParser parser(text);
    bool document_done = false;
    for (;;) {
        const yaml_event_t* e = parser.next();
        if (!e) return fail(parser.failure());
        if (e->type == YAML_STREAM_END_EVENT) break;
        // A second document is refused at its start event, before any of its nodes reach the
        // builder.
        if (e->type == YAML_DOCUMENT_START_EVENT && document_done) {
            return fail(
                failure_at("deserializing from YAML containing more than one document is not supported",
                           detail::position_of(e->start_mark)));
        }
        if (e->type == YAML_DOCUMENT_END_EVENT) document_done = true;
        if (auto f = builder.on_event(*e)) return fail(std::move(*f));
    }
    return doc;
}

// ---------------------------------------------------------------- YamlReader

YamlReader::YamlReader(const YamlDocument& document, int budget) : doc_(document), budget_(budget) {}

// Returns a node that is not an alias. Each alias followed adds its target's events to a running
// total shared by all calls, so a document of 10 events may replay 1000 in total and fails beyond
// that.
Result<const YamlNode*> YamlReader::resolve(const YamlNode& node) {
    const YamlNode* n = &node;
    while (n->kind == YamlNodeKind::Alias) {
        replayed_ = replayed_ > UINT64_MAX - n->events ? UINT64_MAX : replayed_ + n->events;
        if (replayed_ > 100 * doc_.event_count())
            return fail(failure_at("repetition limit exceeded", n->position));
        n = &doc_.node(n->target);
    }
    return n;
}

// Takes one level of the nesting budget, or nothing on failure. skip() gives the level back
// itself; after a successful enter_mapping() or enter_sequence() it is still held, and the caller
// has to leave().
Status YamlReader::enter(const YamlNode& node) {
    if (budget_ <= 0) return fail(failure_at("recursion limit exceeded", node.position));
    --budget_;
    return {};
}

Result<std::vector<YamlNodeEntry>> YamlReader::enter_mapping(const YamlNode& node,
                                                             std::string_view expected) {
    auto n = resolve(node);
    if (!n) return fail(n.error());
    // The kind is checked before enter(), so a type mismatch costs no budget.
    if ((*n)->kind != YamlNodeKind::Mapping) return fail(invalid_type_at(**n, expected));
    if (auto s = enter(**n); !s) return fail(s.error());
    auto kids = doc_.children(**n);
    std::vector<YamlNodeEntry> entries;
    entries.reserve(kids.size() / 2);
    for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
        // Keys and values are handed out unresolved and may be aliases; the pointers refer to the
        // document's own nodes.
        entries.push_back(YamlNodeEntry{&doc_.node(kids[i]), &doc_.node(kids[i + 1])});
    }
    return entries;
}

Result<std::vector<const YamlNode*>> YamlReader::enter_sequence(const YamlNode& node,
                                                                std::string_view expected) {
    auto n = resolve(node);
    if (!n) return fail(n.error());
    if ((*n)->kind != YamlNodeKind::Sequence) return fail(invalid_type_at(**n, expected));
    if (auto s = enter(**n); !s) return fail(s.error());
    std::vector<const YamlNode*> items;
    for (auto i : doc_.children(**n)) items.push_back(&doc_.node(i));
    return items;
}

Result<std::string_view> YamlReader::key_text(const YamlNode& key) {
    auto n = resolve(key);
    if (!n) return fail(n.error());
    // Any scalar will do as a key, whatever its style or tag: the key 1 reads as the text "1".
    if (!(*n)->is_scalar()) return fail(invalid_type_at(**n, "a string key"));
    return doc_.text(**n);
}

// Walks the whole value, aliases included, so ignored content is held to the same replay and
// nesting limits as content that is read.
Status YamlReader::skip(const YamlNode& node) {
    auto n = resolve(node);
    if (!n) return fail(n.error());
    if ((*n)->is_scalar()) return {};
    if (auto s = enter(**n); !s) return s;
    for (auto i : doc_.children(**n)) {
        if (auto s = skip(doc_.node(i)); !s) {
            // The level is returned on failure too, keeping enter() and leave() paired.
            leave();
            return s;
        }
    }
    leave();
    return {};
}

std::string YamlReader::describe(const YamlNode& node) const {
    switch (node.kind) {
        case YamlNodeKind::Sequence:
            return "sequence";
        case YamlNodeKind::Mapping:
            return "map";
        case YamlNodeKind::Alias:
            // Follows the target directly instead of through resolve(), so describing a node for a
            // message charges no replay.
            return describe(doc_.node(node.target));
        case YamlNodeKind::Scalar:
            break;
    }
    std::string_view text = doc_.text(node);
    // Quoted, block and string-tagged scalars are strings whatever they look like; only other
    // plain ones are resolved by their text.
    if (!node.is_plain() || doc_.tag(node) == kYamlStrTag) return found_string_prefix(text);
    YamlValue v = resolve_plain_scalar(text);
    // An integer beyond 64 bits is kept as its digits, but reads as the number it is.
    if (v.written_plain() && !is_leading_zero_digits(text)) {
        // For example, 18446744073709551616 is one past the unsigned 64-bit maximum and is
        // described as a float.
        if (auto f = parse_float_text(text)) return found_float(*f);
    }
    switch (v.kind()) {
        case YamlKind::Null:
            return "unit value";
        case YamlKind::Bool:
            return found_bool(v.as_bool());
        case YamlKind::UInt:
            return found_unsigned(v.as_uint());
        case YamlKind::Int:
            return found_signed(v.as_int());
        case YamlKind::Float:
            return found_float(v.as_float());
        default:
            return found_string_prefix(text);
    }
}

Failure YamlReader::at(const YamlNode& node, const Failure& failure) const {
    return Failure(with_position(failure.message(), node.position));
}

Failure YamlReader::invalid_type_at(const YamlNode& node, std::string_view expected) const {
    // The callers here pass the resolved node, so for an alias the message points at the anchored
    // value, not at the place it is used.
    return at(node, invalid_type(describe(node), expected));
}

}  // namespace norvane::values
