#pragma once
// Thin owner of a libyaml event parser over a text, shared by the value
// reader, the node reader and the benchmark. Not for use outside this folder.

#include <yaml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/value.hpp"

namespace norvane::values::detail {

inline TextPosition position_of(const yaml_mark_t& mark) {
    return TextPosition{static_cast<std::uint32_t>(mark.line + 1),
                        static_cast<std::uint32_t>(mark.column + 1)};
}

class EventParser {
public:
    explicit EventParser(std::string_view text) : text_(text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~EventParser() {
        if (has_event_) yaml_event_delete(&event_);
        yaml_parser_delete(&parser_);
    }
    EventParser(const EventParser&) = delete;
    EventParser& operator=(const EventParser&) = delete;

    // The next event, valid until the following call; nullptr on a syntax
    // error (see failure()), and on a tag that the core's reader ends
    // elsewhere (see read_two_ways).
    const yaml_event_t* next() {
        if (has_event_) {
            yaml_event_delete(&event_);
            has_event_ = false;
        }
        if (two_ways_ || !yaml_parser_parse(&parser_, &event_)) return nullptr;
        has_event_ = true;
        if ((two_ways_ = read_two_ways(event_))) return nullptr;
        return &event_;
    }

    // Whether next() stopped at a tag the two readers end in different places.
    bool stopped_at_tag() const { return two_ways_.has_value(); }

    // The parser's message with its position, e.g. "did not find expected key
    // at line 3 column 1, while parsing a block mapping at line 1 column 1".
    Failure failure() const {
        if (two_ways_) return *two_ways_;
        std::string msg = parser_.problem ? parser_.problem : "unknown YAML error";
        if (parser_.error == YAML_READER_ERROR) {
            msg = with_position(msg, position_of_offset(text_, parser_.problem_offset));
        } else if (parser_.error == YAML_MEMORY_ERROR) {
            msg = "out of memory while parsing YAML";
        } else {
            msg = with_position(msg, position_of(parser_.problem_mark));
            if (parser_.context) {
                msg += ", ";
                msg += with_position(parser_.context, position_of(parser_.context_mark));
            }
        }
        return Failure(std::move(msg));
    }

private:
    // libyaml ends a tag inside a flow collection at ",", "[" or "]"; the
    // core's reader takes them into the tag ("[!a,b c]" is one item tagged
    // "!a,b" to it, two items to libyaml). A document with such a tag reads
    // two ways, so neither reading can be trusted: the failure naming it.
    std::optional<Failure> read_two_ways(const yaml_event_t& event);
    // The byte offset of a mark (libyaml counts characters).
    std::size_t byte_offset(const yaml_mark_t& mark);

    std::string_view text_;
    yaml_parser_t parser_;
    yaml_event_t event_;
    bool has_event_ = false;
    std::optional<Failure> two_ways_;
    int flow_depth_ = 0;  // flow collections open (always the innermost ones)
    // The last mark turned into a byte offset.
    std::size_t cursor_chars_ = 0;
    std::size_t cursor_bytes_ = 0;
};

inline std::string_view scalar_text(const yaml_event_t& e) {
    return {reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length};
}

inline std::string_view cstr(const yaml_char_t* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// A scalar event as the value reader resolves it (core schema, tags).
Result<YamlValue> scalar_event_value(const yaml_event_t& event);
// The value reader's failure for a key repeated in one mapping.
Failure duplicate_key_failure(const YamlValue& key, const yaml_mark_t& mark);
// Every reader's failure for a sequence or mapping opened beyond its depth bound.
inline Failure recursion_limit_failure(const yaml_mark_t& mark) {
    return failure_at("recursion limit exceeded", position_of(mark));
}

}  // namespace norvane::values::detail
