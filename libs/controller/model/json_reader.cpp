/*
 * Walks one JSON text from left to right and yields typed values, or a failure carrying the line
 * and column of the trouble. The shared state is a cursor into the text and a nesting depth: peek
 * skips white space and sorts the next value by its first character, then the parse helpers move
 * the cursor past it. begin_object or begin_array comes before next_key or next_element, and the
 * caller consumes one value between two such calls. The closing bracket is taken by those step
 * calls or by end_positional, which also give the depth back.
 */
#include "libs/controller/model/json_reader.hpp"

#include "libs/codec/ascii.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/values/decimal.hpp"
#include "libs/values/failure_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace norvane::controller {
namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Each kind reads only its own field of n; the other two keep their zero defaults and say nothing
// about the literal.
std::string describe_number(const JsonNumber& n) {
    switch (n.kind) {
        case JsonNumber::Kind::UInt:
            return values::found_unsigned(n.u);
        case JsonNumber::Kind::Int:
            return values::found_signed(n.i);
        case JsonNumber::Kind::Float:
            return values::found_float(n.f);
    }
    return {};
}

// One character decides, so the answer is a guess about the token, not a check of it: "tru" is
// reported as Bool and fails later in parse_literal. Separators and closing brackets come out as
// Invalid, which is why the container methods look at the character itself. Calling it again
// without reading gives the same answer.
JsonNext JsonReader::peek() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    // Callers index text_ at the cursor after any other answer, so End has to be settled before
    // the first character is read.
    if (pos_ >= text_.size()) return JsonNext::End;
    switch (text_[pos_]) {
        case 'n':
            return JsonNext::Null;
        case 't':
        case 'f':
            return JsonNext::Bool;
        case '"':
            return JsonNext::String;
        case '[':
            return JsonNext::Array;
        case '{':
            return JsonNext::Object;
        case '-':
            return JsonNext::Number;
        default:
            if (text_[pos_] >= '0' && text_[pos_] <= '9') return JsonNext::Number;
            return JsonNext::Invalid;
    }
}

// The offset is turned into a line and column over the whole text, so a reader started at a later
// offset still reports positions counted from the beginning.
Failure JsonReader::error_at(std::size_t pos, std::string_view message) const {
    return values::failure_at(message, values::position_of_offset(text_, pos));
}

Failure JsonReader::error(std::string_view message) const {
    return error_at(pos_, message);
}

Failure JsonReader::invalid_value(std::string_view found, std::string_view expected) const {
    return error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Failure JsonReader::duplicate_field(std::string_view key) const {
    return error(fmt::format("duplicate field `{}`", key));
}

// Scalars are consumed while being described, which moves the cursor; arrays and objects are named
// from their opening bracket alone and stay unread. A malformed scalar yields its own syntax
// failure instead of a description.
Result<std::string> JsonReader::describe_next(bool secret) {
    switch (peek()) {
        case JsonNext::Null:
            if (auto s = parse_literal("null"); !s) return std::unexpected(s.error());
            return std::string("null");
        case JsonNext::Bool: {
            bool v = text_[pos_] == 't';
            if (auto s = parse_literal(v ? "true" : "false"); !s) return std::unexpected(s.error());
            return values::found_bool(v);
        }
        case JsonNext::Number: {
            auto n = parse_number();
            if (!n) return std::unexpected(n.error());
            return describe_number(*n);
        }
        case JsonNext::String: {
            // The string is parsed even when it will be hidden, so a broken one is still reported
            // as a syntax error rather than as a wrong type.
            auto s = parse_string();
            if (!s) return std::unexpected(s.error());
            if (secret) return std::string("string (hidden)");
            return values::found_string(*s);
        }
        case JsonNext::Array:
            return std::string("sequence");
        case JsonNext::Object:
            return std::string("map");
        case JsonNext::End:
            return std::unexpected(error("EOF while parsing a value"));
        case JsonNext::Invalid:
            return std::unexpected(error("expected value"));
    }
    return std::unexpected(error("expected value"));
}

Failure JsonReader::invalid_type(std::string_view expected, bool secret) {
    // The comma expression runs peek first, so the saved offset is the start of the value after
    // any white space. It must be taken before describe_next, which moves the cursor past scalars;
    // otherwise the failure would point behind the value.
    std::size_t at = (peek(), pos_);
    auto found = describe_next(secret);
    // Bad syntax wins over a wrong type: for "nul" where a number is expected, the text's own
    // error is returned and the expected type is not mentioned.
    if (!found) return found.error();
    return error_at(at, fmt::format("invalid type: {}, expected {}", *found, expected));
}

// Stops at the first character that differs, leaving the cursor there for the message. What
// follows the word is not examined: in "truex" the word is accepted and the x is left for the
// caller's next step to reject.
Status JsonReader::parse_literal(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (text_[pos_] != c) return std::unexpected(error("expected ident"));
        ++pos_;
    }
    return {};
}

// Expects the cursor on the opening quote, as peek leaves it after answering String. On success
// the cursor is just past the closing quote and the result holds the text with its escapes
// resolved.
Result<std::string> JsonReader::parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c == '\\') {
            ++pos_;
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            char e = text_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    // Reads exactly four hex digits, shifting the value by one digit each round:
                    // "003c" gives 0x3C. The cursor advances only after a digit is accepted, so a
                    // failure points at the offending character.
                    auto hex4 = [&]() -> Result<std::uint32_t> {
                        std::uint32_t v = 0;
                        for (int k = 0; k < 4; ++k) {
                            if (pos_ >= text_.size()) {
                                return std::unexpected(error("EOF while parsing a string"));
                            }
                            int d = codec::hex_digit_value(text_[pos_]);
                            if (d < 0) return std::unexpected(error("invalid escape"));
                            v = v * 16 + static_cast<std::uint32_t>(d);
                            ++pos_;
                        }
                        return v;
                    };
                    auto cp = hex4();
                    if (!cp) return std::unexpected(cp.error());
                    std::uint32_t code = *cp;
                    // A value in the low half of the surrogate range cannot start a pair, so it is
                    // refused before the high half is looked at.
                    if (code >= 0xDC00 && code <= 0xDFFF) {
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    }
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                            return std::unexpected(error("unexpected end of hex escape"));
                        }
                        pos_ += 2;
                        auto low = hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF) {
                            return std::unexpected(error("lone leading surrogate in hex escape"));
                        }
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    codec::append_utf8(out, code);
                    break;
                }
                default:
                    // Steps back onto the escape letter, so that the failure points at it and not
                    // at the character behind it.
                    --pos_;
                    return std::unexpected(error("invalid escape"));
            }
            continue;
        }
        // The cast matters where char is signed: bytes from 0x80 up would be negative there, and
        // the lead bytes of UTF-8 text would be taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // Unescaped text is copied one whole UTF-8 sequence at a time. A length of zero means that
        // no valid sequence starts here, and stopping on it also keeps the loop from standing
        // still.
        std::size_t len = codec::utf8_sequence_length(text_, pos_);
        if (len == 0) return std::unexpected(error("invalid unicode code point"));
        out.append(text_.substr(pos_, len));
        pos_ += len;
    }
}

// First walks the literal by the JSON grammar, then converts the span it covered. Integers that
// fit become UInt or Int; a fraction, an exponent or an integer too wide for 64 bits goes to the
// double conversion. The cursor must be on a digit or a minus sign.
Result<JsonNumber> JsonReader::parse_number() {
    std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    // Checks the bound itself, so it may be asked about the position just past the end of the
    // text.
    auto digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
    if (!digit(pos_)) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        return std::unexpected(error("invalid number"));
    }
    // A leading zero stands alone as the integer part. In "01" the number ends after the 0, and
    // the 1 is left for the caller, where finish reports it as trailing characters.
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (digit(pos_)) ++pos_;
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        // A point needs at least one digit behind it, so "1." fails here, as does "1e" in the
        // exponent part below.
        if (!digit(pos_)) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
            return std::unexpected(error("invalid number"));
        }
        while (digit(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit(pos_)) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
            return std::unexpected(error("invalid number"));
        }
        while (digit(pos_)) ++pos_;
    }
    std::string_view lit = text_.substr(start, pos_ - start);
    JsonNumber n;
    if (!is_float) {
        if (!negative) {
            // An integer literal too large for 64 bits is no error: 18446744073709551615 is kept
            // as UInt, while 18446744073709551616 fails the conversion and goes on to the double
            // below.
            auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n.u);
            if (ec == std::errc()) {
                n.kind = JsonNumber::Kind::UInt;
                return n;
            }
        } else if (lit != "-0") {
            auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n.i);
            if (ec == std::errc()) {
                n.kind = JsonNumber::Kind::Int;
                return n;
            }
        }
    }
    // Judged by value: too small for a double reads as zero, too large fails.
    auto f = values::read_decimal_double(lit);
    // Reported at the start of the literal, since the cursor already stands behind it.
    if (!f) return std::unexpected(error_at(start, "number out of range"));
    n.kind = JsonNumber::Kind::Float;
    n.f = *f;
    return n;
}

Result<bool> JsonReader::read_bool(std::string_view expected) {
    if (peek() != JsonNext::Bool) return std::unexpected(invalid_type(expected));
    bool v = text_[pos_] == 't';
    if (auto s = parse_literal(v ? "true" : "false"); !s) return std::unexpected(s.error());
    return v;
}

Result<std::string> JsonReader::read_string(std::string_view expected, bool secret) {
    if (peek() != JsonNext::String) return std::unexpected(invalid_type(expected, secret));
    return parse_string();
}

Result<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
    if (peek() != JsonNext::Number) return std::unexpected(invalid_type(expected));
    // The offset is kept because parse_number moves the cursor, and a number of the wrong kind or
    // size should be reported where it starts.
    std::size_t at = pos_;
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case JsonNumber::Kind::UInt:
            if (n->u <= max) return n->u;
            // A number above max joins the negative ones: both are integers with an unacceptable
            // value, so they are told as "invalid value". A floating literal such as 1e3 is told
            // as "invalid type", even though it is whole.
            [[fallthrough]];
        case JsonNumber::Kind::Int:
            return std::unexpected(
                error_at(at, fmt::format("invalid value: {}, expected {}", describe_number(*n), expected)));
        case JsonNumber::Kind::Float:
            break;
    }
    return std::unexpected(
        error_at(at, fmt::format("invalid type: {}, expected {}", describe_number(*n), expected)));
}

Result<std::int64_t> JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
    if (peek() != JsonNext::Number) return std::unexpected(invalid_type(expected));
    std::size_t at = pos_;
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    auto out_of_range = [&] {
        return std::unexpected(
            error_at(at, fmt::format("invalid value: {}, expected {}", describe_number(*n), expected)));
    };
    switch (n->kind) {
        case JsonNumber::Kind::UInt:
            // Compared while still unsigned, because a cast of 9223372036854775808 would come out
            // negative and slip under the max check that follows.
            if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return out_of_range();
            if (static_cast<std::int64_t>(n->u) > max) return out_of_range();
            return static_cast<std::int64_t>(n->u);
        case JsonNumber::Kind::Int:
            if (n->i < min) return out_of_range();
            return n->i;
        case JsonNumber::Kind::Float:
            break;
    }
    return std::unexpected(
        error_at(at, fmt::format("invalid type: {}, expected {}", describe_number(*n), expected)));
}

// When something else comes, only white space has been skipped, so the caller can go on with a
// typed read. A word that merely starts with n is a failure, not a false.
Result<bool> JsonReader::take_null() {
    if (peek() != JsonNext::Null) return false;
    if (auto s = parse_literal("null"); !s) return std::unexpected(s.error());
    return true;
}

Status JsonReader::enter() {
    // The depth counts the level being opened, so 127 passes and 128 fails. This also bounds the
    // recursion of read_value.
    if (++depth_ >= kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
    return {};
}

Status JsonReader::begin_object(std::string_view expected, bool secret) {
    if (peek() != JsonNext::Object) return std::unexpected(invalid_type(expected, secret));
    // The depth is checked before the bracket is consumed, so the failure points at the bracket
    // that opens one level too many.
    if (auto s = enter(); !s) return s;
    ++pos_;
    return {};
}

Status JsonReader::begin_array(std::string_view expected, bool secret) {
    if (peek() != JsonNext::Array) return std::unexpected(invalid_type(expected, secret));
    if (auto s = enter(); !s) return s;
    ++pos_;
    return {};
}

namespace {
// Whether the container whose items are being read has had none yet: the
// last character before the reader that is not white space is its opening.
bool at_first_item(std::string_view text, std::size_t pos) {
    while (pos > 0 && is_ws(text[pos - 1])) --pos;
    // A finished value ends in a digit, letter, quote or closing bracket, so an opening bracket
    // here can only belong to the container itself. This spares the reader a flag for each open
    // container.
    return pos > 0 && (text[pos - 1] == '{' || text[pos - 1] == '[');
}
}  // namespace

Result<std::optional<std::string>> JsonReader::next_key() {
    bool first = at_first_item(text_, pos_);
    JsonNext next = peek();
    // The end has to be ruled out first, since the lines below read the character at the cursor.
    if (next == JsonNext::End) return std::unexpected(error("EOF while parsing an object"));
    if (text_[pos_] == '}') {
        ++pos_;
        leave();
        return std::optional<std::string>();
    }
    // Items after the first need a comma. Once it is taken, a closing brace is refused: {"a":1,}
    // fails at the brace, while {} and {"a":1} close above.
    if (!first) {
        if (text_[pos_] != ',') return std::unexpected(error("expected `,` or `}`"));
        ++pos_;
        next = peek();
        if (next == JsonNext::End) return std::unexpected(error("EOF while parsing a value"));
        if (text_[pos_] == '}') return std::unexpected(error("trailing comma"));
    }
    // With a missing key the cursor is still on the offending character, so {1:2} is reported at
    // the 1.
    if (next != JsonNext::String) return std::unexpected(error("key must be a string"));
    auto key = parse_string();
    if (!key) return std::unexpected(key.error());
    if (peek() == JsonNext::End) return std::unexpected(error("EOF while parsing an object"));
    if (text_[pos_] != ':') return std::unexpected(error("expected `:`"));
    ++pos_;
    return std::optional<std::string>(std::move(*key));
}

// Follows the same steps as next_key but reads nothing of the element: on true the cursor is at
// its first character, and the caller must consume it before asking again.
Result<bool> JsonReader::next_element() {
    bool first = at_first_item(text_, pos_);
    JsonNext next = peek();
    if (next == JsonNext::End) return std::unexpected(error("EOF while parsing a list"));
    if (text_[pos_] == ']') {
        ++pos_;
        leave();
        return false;
    }
    if (!first) {
        if (text_[pos_] != ',') return std::unexpected(error("expected `,` or `]`"));
        ++pos_;
        // Skips the white space behind the comma, so that the check for a closing bracket sees the
        // next real character.
        next = peek();
        if (next == JsonNext::End) return std::unexpected(error("EOF while parsing a value"));
        if (text_[pos_] == ']') return std::unexpected(error("trailing comma"));
    }
    return true;
}

// Used in place of the final next_element call when a record has taken its last field; it gives
// back the depth taken by begin_array.
Status JsonReader::end_positional() {
    if (peek() == JsonNext::End) return std::unexpected(error("EOF while parsing a list"));
    if (text_[pos_] == ']') {
        ++pos_;
        leave();
        return {};
    }
    // A further element where the record has no field left.
    if (!at_first_item(text_, pos_) && text_[pos_] != ',') {
        return std::unexpected(error("expected `,` or `]`"));
    }
    return std::unexpected(error("trailing characters"));
}

// Builds the value recursively, one call per nested level, using the same container steps that
// typed readers use. On failure the partly built value is dropped and the innermost error is
// passed up unchanged.
Result<values::JsonValue> JsonReader::read_value() {
    using values::JsonValue;
    switch (peek()) {
        case JsonNext::Null:
            if (auto s = parse_literal("null"); !s) return std::unexpected(s.error());
            return JsonValue();
        case JsonNext::Bool: {
            auto b = read_bool();
            if (!b) return std::unexpected(b.error());
            return JsonValue(*b);
        }
        case JsonNext::Number: {
            auto n = parse_number();
            if (!n) return std::unexpected(n.error());
            switch (n->kind) {
                case JsonNumber::Kind::UInt:
                    return JsonValue(n->u);
                case JsonNumber::Kind::Int:
                    return JsonValue(n->i);
                case JsonNumber::Kind::Float:
                    return JsonValue(n->f);
            }
            return JsonValue();
        }
        case JsonNext::String: {
            auto s = parse_string();
            if (!s) return std::unexpected(s.error());
            return JsonValue(std::move(*s));
        }
        case JsonNext::Array: {
            if (auto s = begin_array("a sequence"); !s) return std::unexpected(s.error());
            // Starts as an explicit array, so that [] comes out as an empty array and not as null;
            // objects below do the same for {}.
            values::JsonValue items = values::JsonValue::array();
            while (true) {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto item = read_value();
                if (!item) return std::unexpected(item.error());
                items.push_back(std::move(*item));
            }
            return items;
        }
        case JsonNext::Object: {
            if (auto s = begin_object("a map"); !s) return std::unexpected(s.error());
            values::JsonValue members = values::JsonValue::object();
            while (true) {
                auto key = next_key();
                if (!key) return std::unexpected(key.error());
                // The outer result tells failure from success, the inner optional tells a key from
                // the end of the object.
                if (!*key) break;
                auto item = read_value();
                if (!item) return std::unexpected(item.error());
                // A key given twice keeps its later value.
                members[std::move(**key)] = std::move(*item);
            }
            return members;
        }
        case JsonNext::End:
            return std::unexpected(error("EOF while parsing a value"));
        case JsonNext::Invalid:
            break;
    }
    return std::unexpected(error("expected value"));
}

// Parses the value in full and throws it away, so syntax errors and the nesting limit apply to
// skipped values too.
Status JsonReader::skip_value() {
    auto v = read_value();
    if (!v) return std::unexpected(v.error());
    return {};
}

Status JsonReader::finish() {
    // Stray characters that peek calls Invalid count as well, since anything but End is refused.
    if (peek() != JsonNext::End) return std::unexpected(error("trailing characters"));
    return {};
}

}  // namespace norvane::controller
