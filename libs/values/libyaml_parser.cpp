#include "libs/values/libyaml_parser.hpp"

#include <fmt/format.h>

namespace norvane::values::detail {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character libyaml keeps in a tag's handle or suffix inside a flow
// collection: letters, digits, "-", "_" and the URI characters less ",",
// "[" and "]" (a "%" starts an escape of two hexadecimal digits, which are
// such characters too).
bool is_flow_tag_char(char c) {
    return is_ascii_alnum(c) || std::string_view("-_;/?:@&=+$.%!~*'()").find(c) != std::string_view::npos;
}

// Where the next node property or the node starts: past blanks, line
// breaks (NEL, LS and PS too) and comments, as libyaml's scanner skips them.
std::size_t skip_separation(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        char c = text[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++at;
        } else if (text.substr(at).starts_with("\xC2\x85")) {
            at += 2;
        } else if (text.substr(at).starts_with("\xE2\x80\xA8") ||
                   text.substr(at).starts_with("\xE2\x80\xA9") ||
                   text.substr(at).starts_with(kByteOrderMark)) {
            at += 3;
        } else if (c == '#') {
            while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
        } else {
            break;
        }
    }
    return at;
}

// The position of `to`, counted from a mark at byte `from` as libyaml counts
// lines and columns.
TextPosition advance_position(std::string_view text, std::size_t from, std::size_t to, TextPosition pos) {
    for (std::size_t i = from; i < to && i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < to && text[i + 1] == '\n') continue;
        if (c == '\n' || c == '\r') {
            ++pos.line;
            pos.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++pos.column;
        }
    }
    return pos;
}

}  // namespace

std::size_t EventParser::byte_offset(const yaml_mark_t& mark) {
    if (cursor_chars_ == 0 && cursor_bytes_ == 0 && text_.starts_with(kByteOrderMark))
        cursor_bytes_ = kByteOrderMark.size();  // libyaml's marks start after it
    // The text read so far is well-formed UTF-8 (libyaml checked it): one
    // character for each byte that starts a sequence. Marks come in text
    // order; one that went back would be walked back to, never from the start.
    while (cursor_chars_ > mark.index && cursor_bytes_ > 0) {
        --cursor_bytes_;
        while (cursor_bytes_ > 0 && (static_cast<unsigned char>(text_[cursor_bytes_]) & 0xC0) == 0x80)
            --cursor_bytes_;
        --cursor_chars_;
    }
    while (cursor_chars_ < mark.index && cursor_bytes_ < text_.size()) {
        ++cursor_bytes_;
        while (cursor_bytes_ < text_.size() &&
               (static_cast<unsigned char>(text_[cursor_bytes_]) & 0xC0) == 0x80)
            ++cursor_bytes_;
        ++cursor_chars_;
    }
    return cursor_bytes_;
}

std::optional<Failure> EventParser::read_two_ways(const yaml_event_t& event) {
    const yaml_char_t* tag = nullptr;
    bool opens_flow = false;
    switch (event.type) {
        case YAML_SCALAR_EVENT:
            tag = event.data.scalar.tag;
            break;
        case YAML_SEQUENCE_START_EVENT:
            tag = event.data.sequence_start.tag;
            opens_flow = event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
            break;
        case YAML_MAPPING_START_EVENT:
            tag = event.data.mapping_start.tag;
            opens_flow = event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
            break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            // Block collections never stand inside flow ones: while any flow
            // collection is open, the one that ends is a flow collection.
            if (flow_depth_ > 0) --flow_depth_;
            return std::nullopt;
        default:
            return std::nullopt;
    }
    // A collection's own tag stands in its parent's context.
    bool in_flow = flow_depth_ > 0;
    if (opens_flow) ++flow_depth_;
    if (!in_flow || tag == nullptr) return std::nullopt;

    // The node's properties start at its mark: an anchor and a tag, in
    // either order.
    const std::size_t start = byte_offset(event.start_mark);
    std::size_t at = start;
    for (int property = 0; property < 2 && at < text_.size(); ++property) {
        if (text_[at] == '&') {
            ++at;
            while (at < text_.size() && (is_ascii_alnum(text_[at]) || text_[at] == '-' || text_[at] == '_'))
                ++at;
            at = skip_separation(text_, at);
            continue;
        }
        if (text_[at] != '!') break;
        std::size_t tag_start = at++;
        if (at < text_.size() && text_[at] == '<') {
            while (at < text_.size() && text_[at] != '>') ++at;
            if (at < text_.size()) ++at;
        } else {
            while (at < text_.size() && is_flow_tag_char(text_[at])) ++at;
        }
        if (at < text_.size() && (text_[at] == ',' || text_[at] == '[' || text_[at] == ']')) {
            TextPosition pos = advance_position(text_, start, tag_start, position_of(event.start_mark));
            return failure_at(
                fmt::format("tag {} directly followed by \"{}\" inside a flow collection reads "
                            "two ways (the core's reader takes the \"{}\" into the tag)",
                            quote_text(text_.substr(tag_start, at - tag_start)), text_[at], text_[at]),
                pos);
        }
        break;
    }
    return std::nullopt;
}

}  // namespace norvane::values::detail
