// YAML text to YamlValue, straight from libyaml's events.

#include <fmt/format.h>

#include <unordered_map>

#include "libs/values/libyaml_parser.hpp"
#include "libs/values/scalar.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::values {

namespace {

using detail::cstr;
using detail::position_of;
using detail::scalar_text;

// Carries a failure out of the builder's nested calls by exception. The catch blocks in
// scalar_event_value and parse_yaml_value turn it back into a returned failure, so code that
// throws it must run under one of them.
struct ReadError {
    Failure failure;
};

[[noreturn]] void fail_at_mark(std::string_view message, const yaml_mark_t& mark) {
    throw ReadError{failure_at(message, position_of(mark))};
}

// The last argument tells read_scalar whether the text was plain, which is why `true` becomes a
// boolean and `'true'` stays text. A refused scalar is reported at its start, tag included: `a:
// !!bool yes` fails at column 4.
YamlValue scalar_value(const yaml_event_t& e) {
    auto v =
        read_scalar(cstr(e.data.scalar.tag), scalar_text(e), e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE);
    if (!v) fail_at_mark(v.error().message(), e.start_mark);
    return std::move(*v);
}

// The collection tags that do not wrap the value.
bool is_plain_collection_tag(std::string_view tag) {
    // A lone `!` counts as no tag. Whatever is not listed here wraps the collection: `!!seq [1]`
    // reads as a bare sequence, `!seq [1]` as a tagged one.
    return tag.empty() || tag == "!" || tag == "tag:yaml.org,2002:seq" || tag == "tag:yaml.org,2002:map";
}

// What a node weighs as an alias replays it: its events, and the bytes of
// its texts and tags, each copied anew.
struct Weight {
    std::size_t events = 0;
    std::size_t bytes = 0;
    Weight& operator+=(const Weight& other) {
        events += other.events;
        bytes += other.bytes;
        return *this;
    }
};

// The weight is stored beside the value so that an alias can be charged before anything is copied.
struct Anchored {
    YamlValue value;
    Weight weight;
};

// An open sequence or mapping. Its children wait on the builder's item stack
// (all open collections share it: inner ones always finish first), so each
// collection is built once with its final size.
struct Frame {
    bool sequence = false;
    // An index rather than an iterator, because the shared item stack reallocates as it grows.
    std::size_t first_item = 0;
    yaml_mark_t mark{};
    // Tag and anchor are copied here from the start event, since libyaml's end events carry
    // neither and both are needed at the close.
    std::string tag;
    std::string anchor;
    // What this node stands for, aliases counted as what they replay.
    Weight expanded{1, 0};
};

std::string describe_key(const YamlValue& key) {
    switch (key.kind()) {
        case YamlKind::String:
            return "with key " + quote_text(key.as_string());
        case YamlKind::Null:
            return "with null key";
        case YamlKind::Bool:
            return key.as_bool() ? "with key `true`" : "with key `false`";
        case YamlKind::UInt:
            return fmt::format("with key {}", key.as_uint());
        case YamlKind::Int:
            return fmt::format("with key {}", key.as_int());
        case YamlKind::Float:
            return fmt::format("with key {}", format_yaml_float(key.as_float()));
        default:
            return "in YAML map";
    }
}

}  // namespace

namespace detail {

// Gives the key scan the same resolution as the full read without letting the exception out.
Result<YamlValue> scalar_event_value(const yaml_event_t& event) {
    try {
        return scalar_value(event);
    } catch (ReadError& e) {
        return std::unexpected(std::move(e.failure));
    }
}

Failure duplicate_key_failure(const YamlValue& key, const yaml_mark_t& mark) {
    return failure_at("duplicate entry " + describe_key(key), position_of(mark));
}

}  // namespace detail

namespace {

// Builds one value bottom-up from events fed in order to on_event; take_root then moves the result
// out. It holds the limits by reference, so they must outlive it.
class ValueBuilder {
public:
    explicit ValueBuilder(const YamlReadLimits& limits) : limits_(limits) {}

    // Adds one complete node to its parent (or as the root).
    void deliver(YamlValue v, const yaml_mark_t& mark, const Weight& expanded) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        stack_.back().expanded += expanded;
        items_.push_back(std::move(v));
        if (!stack_.back().sequence) {
            // Only mapping children get marks, so marks_ lags behind while sequences fill items_
            // and runs long after an inner mapping closes. Resizing in both directions keeps
            // marks_[i] belonging to items_[i].
            marks_.resize(items_.size());
            marks_.back() = mark;
        }
    }

    // An anchor keeps a copy of its node: that copy counts as one replay, so
    // anchors nested in anchors do not copy a document many times over.
    void remember(std::string_view anchor, const YamlValue& v, const Weight& expanded,
                  const yaml_mark_t& mark) {
        if (anchor.empty()) return;
        // Charged before the copy is made, so a node over the limit throws without being
        // duplicated. Naming an anchor again replaces the earlier value for later aliases.
        spend(expanded, mark);
        anchors_[std::string(anchor)] = Anchored{v, expanded};
    }

    // The event bound grows with the events seen so far, not with the document's total: at a
    // factor of 100, 46 events read allow 4600 replayed. The two fixed bounds hold however long
    // the document is.
    void spend(const Weight& weight, const yaml_mark_t& mark) {
        replayed_ += weight;
        if (replayed_.events > limits_.alias_factor * events_ ||
            replayed_.events > limits_.max_alias_events || replayed_.bytes > limits_.max_alias_bytes) {
            fail_at_mark("repetition limit exceeded", mark);
        }
    }

    // Expects the frame to be popped already and its children to be the tail of items_, from
    // first_item to the end.
    YamlValue close(const Frame& f) {
        auto first = items_.begin() + static_cast<std::ptrdiff_t>(f.first_item);
        if (f.sequence) {
            YamlSequence seq(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
            items_.erase(first, items_.end());
            return YamlValue(std::move(seq));
        }
        YamlMapping map;
        map.reserve((items_.size() - f.first_item) / 2);
        for (std::size_t i = f.first_item; i + 1 < items_.size(); i += 2) {
            if (!map.insert_new_from(items_[i], items_[i + 1])) {
                fail_at_mark("duplicate entry " + describe_key(items_[i]), marks_[i]);
            }
        }
        items_.erase(first, items_.end());
        return YamlValue(std::move(map));
    }

    void on_event(const yaml_event_t& e) {
        // Counted before the event is handled, so the bound in spend includes the current event.
        ++events_;
        switch (e.type) {
            case YAML_SCALAR_EVENT: {
                YamlValue v = scalar_value(e);
                Weight weight{1, e.data.scalar.length + cstr(e.data.scalar.tag).size()};
                // Must come before deliver, which moves the value away. For `&a !x abc` the weight
                // is 1 event and 5 bytes, two for the tag and three for the text.
                remember(cstr(e.data.scalar.anchor), v, weight, e.start_mark);
                deliver(std::move(v), e.start_mark, weight);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // Tested before the push: with a limit of 128, the 129th open collection fails at
                // its own start.
                if (static_cast<int>(stack_.size()) >= limits_.max_depth) {
                    throw ReadError{detail::recursion_limit_failure(e.start_mark)};
                }
                bool seq = e.type == YAML_SEQUENCE_START_EVENT;
                Frame& f = stack_.emplace_back();
                f.sequence = seq;
                f.first_item = items_.size();
                f.mark = e.start_mark;
                std::string_view tag = seq ? cstr(e.data.sequence_start.tag) : cstr(e.data.mapping_start.tag);
                if (!is_plain_collection_tag(tag)) f.tag = tag;
                f.expanded.bytes = f.tag.size();
                f.anchor = seq ? cstr(e.data.sequence_start.anchor) : cstr(e.data.mapping_start.anchor);
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                // The frame leaves the stack first, so that deliver finds the parent on top, or an
                // empty stack for the root.
                Frame f = std::move(stack_.back());
                stack_.pop_back();
                YamlValue v = close(f);
                if (!f.tag.empty()) v = YamlValue::tagged(std::move(f.tag), std::move(v));
                Weight expanded = f.expanded;
                // The frame began at 1 for its start event and this adds the end event: `{k: v}`
                // weighs 1 + 2 + 1 = 4.
                ++expanded.events;
                remember(f.anchor, v, expanded, f.mark);
                deliver(std::move(v), f.mark, expanded);
                break;
            }
            case YAML_ALIAS_EVENT: {
                // Collections are remembered only at their end, so an alias inside its own
                // anchored node, as in `&x [*x]`, is an unknown anchor unless the name was used
                // before.
                auto it = anchors_.find(std::string(cstr(e.data.alias.anchor)));
                if (it == anchors_.end()) fail_at_mark("unknown anchor", e.start_mark);
                spend(it->second.weight, e.start_mark);
                // The parent takes on the full replayed weight, so aliases of aliases multiply
                // instead of counting as one event each.
                deliver(it->second.value, e.start_mark, it->second.weight);
                break;
            }
            default:
                break;
        }
    }

    YamlValue take_root() { return std::move(root_); }

private:
    const YamlReadLimits& limits_;
    std::vector<Frame> stack_;
    std::vector<YamlValue> items_;
    std::vector<yaml_mark_t> marks_;  // where each pending item starts (mapping keys name it on failure)
    std::unordered_map<std::string, Anchored> anchors_;
    std::size_t events_ = 0;
    Weight replayed_;
    YamlValue root_;
};

}  // namespace

Result<YamlValue> parse_yaml_value(std::string_view text, const YamlReadLimits& limits) {
    detail::EventParser parser(text);
    ValueBuilder builder(limits);
    bool document_done = false;
    try {
        for (;;) {
            const yaml_event_t* e = parser.next();
            if (!e) return fail(parser.failure());
            if (e->type == YAML_STREAM_END_EVENT) break;
            // Refused before the builder sees it, as a second root would overwrite the first.
            if (e->type == YAML_DOCUMENT_START_EVENT && document_done) {
                return fail(
                    failure_at("deserializing from YAML containing more than one document is not supported",
                               position_of(e->start_mark)));
            }
            if (e->type == YAML_DOCUMENT_END_EVENT) document_done = true;
            builder.on_event(*e);
        }
    } catch (const ReadError& err) {
        return fail(err.failure);
    }
    // Text without any node never reaches deliver, so the root is still the default null value.
    return builder.take_root();
}

}  // namespace norvane::values
