#pragma once
// A pull reader over one JSON text for the controller's replies and the
// core's configuration. The record readers walk the text with it in input
// order, so that repeated keys, member order and the position of a bad value
// are known; a parsed document tree would lose the first two. Failure texts
// follow the usual wording of typed JSON decoding ("invalid type: string
// \"x\", expected u64 at line 1 column 9").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/values/json.hpp"

namespace norvane::controller {

// What the next value is, judged by its first character.
enum class JsonNext : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };

struct JsonNumber {
    enum class Kind : std::uint8_t { UInt, Int, Float };
    Kind kind = Kind::UInt;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

class JsonReader {
public:
    // Arrays and objects may nest 127 deep; the 128th level fails.
    static constexpr int kMaxDepth = 128;

    explicit JsonReader(std::string_view text) : text_(text) {}
    // A reader of the same text that starts at `offset` (where an earlier
    // pass found a value), so that its failure positions stay those of the text.
    JsonReader(std::string_view text, std::size_t offset) : text_(text), pos_(offset) {}

    // Skips white space and tells what comes next.
    JsonNext peek();

    // A failure at the current position: "<message> at line L column C".
    Failure error(std::string_view message) const;

    // "invalid type: <what the next value is>, expected <expected>"; reads
    // the offending value to describe it. When secret is set, the text of a
    // string is not repeated in the message.
    Failure invalid_type(std::string_view expected, bool secret = false);
    Failure invalid_value(std::string_view found, std::string_view expected) const;
    Failure duplicate_field(std::string_view key) const;

    // Typed reads; any other kind fails with invalid_type.
    Result<bool> read_bool(std::string_view expected = "a boolean");
    Result<std::string> read_string(std::string_view expected = "a string", bool secret = false);
    Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
    Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
    // Consumes a null when one comes; true when it did.
    Result<bool> take_null();

    // Objects: begin_object consumes "{" (or fails with invalid_type naming
    // expected); next_key yields each key and consumes its ":", or nothing
    // once it has consumed the closing "}".
    Status begin_object(std::string_view expected, bool secret = false);
    Result<std::optional<std::string>> next_key();

    // Arrays: begin_array consumes "["; next_element is true before each
    // element and false once it has consumed the closing "]".
    Status begin_array(std::string_view expected, bool secret = false);
    Result<bool> next_element();
    // For positional forms: after the last element a record takes, the
    // array must close ("trailing characters" otherwise).
    Status end_positional();

    // Reads any value whole.
    Result<values::JsonValue> read_value();
    Status skip_value();

    // Only white space may follow the top-level value.
    Status finish();

    std::size_t offset() const { return pos_; }
    std::string_view text() const { return text_; }

private:
    Result<std::string> parse_string();
    Result<JsonNumber> parse_number();
    Status parse_literal(std::string_view word);
    Status enter();
    void leave() { --depth_; }
    Failure error_at(std::size_t pos, std::string_view message) const;
    Result<std::string> describe_next(bool secret);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// How a number is told in failure texts: "integer `5`", "floating point `1.5`".
std::string describe_number(const JsonNumber& n);

}  // namespace norvane::controller
