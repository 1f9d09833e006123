#pragma once
// Thin owner of a libyaml event parser over a text, shared by the value
// reader, the node reader and the benchmark. Not for use outside this folder.

#include <yaml.h>

#include <cstddef>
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
    // error (see failure()).
    const yaml_event_t* next() {
        if (has_event_) {
            yaml_event_delete(&event_);
            has_event_ = false;
        }
        if (!yaml_parser_parse(&parser_, &event_)) return nullptr;
        has_event_ = true;
        return &event_;
    }

    // The parser's message with its position, e.g. "did not find expected key
    // at line 3 column 1, while parsing a block mapping at line 1 column 1".
    Failure failure() const {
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
    std::string_view text_;
    yaml_parser_t parser_;
    yaml_event_t event_;
    bool has_event_ = false;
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

}  // namespace norvane::values::detail
