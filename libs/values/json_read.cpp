// A small JSON reader of our own: it gives the exact failure texts with
// positions, detects repeated keys where a mapping must not have them, keeps
// the three number kinds apart and bounds the nesting.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "libs/codec/ascii.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/values/decimal.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"

namespace norvane::values {

namespace {

// The outer value is level 1; a value that would open level 128 fails.
constexpr int kMaxLevels = 127;

struct ParseError {
    std::string message;
    std::size_t offset;
};

// Builds JsonValues; a repeated key keeps the later value.
struct JsonTarget {
    using Value = JsonValue;
    using Array = JsonValue;
    using Object = JsonValue;
    static Value null() { return Value(nullptr); }
    static Value boolean(bool b) { return Value(b); }
    static Value unsigned_int(std::uint64_t u) { return Value(u); }
    static Value signed_int(std::int64_t i) { return Value(i); }
    static Value floating(double f) { return Value(f); }
    static Value string(std::string s) { return Value(std::move(s)); }
    static Array array() { return Value::array(); }
    static void push(Array& a, Value v) { a.get_ref<JsonValue::array_t&>().push_back(std::move(v)); }
    static Value finish(Array a) { return a; }
    static Object object() { return Value::object(); }
    static bool add(Object& o, std::string key, Value v) {
        o.get_ref<JsonValue::object_t&>()[std::move(key)] = std::move(v);
        return true;
    }
    static Value finish_object(Object o) { return o; }
};

// Builds YamlValues; a repeated key is a failure.
struct YamlTarget {
    using Value = YamlValue;
    using Array = YamlSequence;
    using Object = YamlMapping;
    static Value null() { return Value(); }
    static Value boolean(bool b) { return Value(b); }
    static Value unsigned_int(std::uint64_t u) { return Value(u); }
    static Value signed_int(std::int64_t i) { return Value(i); }
    static Value floating(double f) { return Value(f); }
    static Value string(std::string s) { return Value(std::move(s)); }
    static Array array() { return Array(); }
    static void push(Array& a, Value v) { a.push_back(std::move(v)); }
    static Value finish(Array a) { return Value(std::move(a)); }
    static Object object() { return Object(); }
    static bool add(Object& o, std::string key, Value v) {
        return o.insert_new(Value(std::move(key)), std::move(v));
    }
    static Value finish_object(Object o) { return Value(std::move(o)); }
};

template <class T>
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t offset() const { return pos_; }

    void skip_ws() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    [[noreturn]] void fail(std::string message) { throw ParseError{std::move(message), pos_}; }
    [[noreturn]] void fail_at(std::string message, std::size_t offset) {
        throw ParseError{std::move(message), offset};
    }

    // One value at the current position (whitespace already skipped).
    typename T::Value value(int level) {
        if (at_end()) fail("EOF while parsing a value");
        switch (peek()) {
            case 'n':
                ident("null");
                return T::null();
            case 't':
                ident("true");
                return T::boolean(true);
            case 'f':
                ident("false");
                return T::boolean(false);
            case '"':
                return T::string(string());
            case '[':
                return array(level + 1);
            case '{':
                return object(level + 1);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
                fail("expected value");
        }
    }

    void ident(std::string_view word) {
        for (char c : word) {
            if (at_end()) fail("EOF while parsing a value");
            if (text_[pos_] != c) fail("expected ident");
            ++pos_;
        }
    }

    typename T::Value number() {
        std::size_t start = pos_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        std::size_t int_start = pos_;
        if (at_end()) fail("EOF while parsing a value");
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && peek() >= '0' && peek() <= '9') fail("invalid number");
        } else if (peek() >= '1' && peek() <= '9') {
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        } else {
            fail("invalid number");
        }
        std::size_t int_end = pos_;
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (at_end()) fail("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end()) fail("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        if (!is_float) {
            std::string_view digits = text_.substr(int_start, int_end - int_start);
            std::uint64_t m = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m);
            if (ec == std::errc() && p == digits.data() + digits.size()) {
                if (!negative) return T::unsigned_int(m);
                constexpr auto kMin =
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
                if (m == kMin) return T::signed_int(std::numeric_limits<std::int64_t>::min());
                if (m != 0 && m < kMin) return T::signed_int(-static_cast<std::int64_t>(m));
                // -0 and integers beyond 64 bits fall through to a float.
            }
        }
        std::string_view literal = text_.substr(start, pos_ - start);
        // Tiny values read as zero; large ones do not fit a double.
        auto d = values::read_decimal_double(literal);
        if (!d) fail_at("number out of range", start);
        return T::floating(*d);
    }

    unsigned hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) fail("EOF while parsing a string");
            int d = codec::hex_digit_value(peek());
            if (d < 0) fail("invalid escape");
            v = v * 16 + static_cast<unsigned>(d);
            ++pos_;
        }
        return v;
    }

    std::string string() {
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            std::size_t run = pos_;
            while (pos_ < text_.size()) {
                auto c = static_cast<unsigned char>(text_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++pos_;
            }
            out.append(text_.substr(run, pos_ - run));
            if (at_end()) fail("EOF while parsing a string");
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                std::size_t n = codec::utf8_sequence_length(text_, pos_);
                if (n == 0) fail("invalid unicode code point");
                out.append(text_.substr(pos_, n));
                pos_ += n;
                continue;
            }
            ++pos_;  // backslash
            if (at_end()) fail("EOF while parsing a string");
            char e = peek();
            ++pos_;
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (at_end()) fail("EOF while parsing a string");
                        if (text_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape");
                        pos_ += 2;
                        unsigned lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    codec::append_utf8(out, cp);
                    break;
                }
                default:
                    fail_at("invalid escape", pos_ - 1);
            }
        }
    }

    typename T::Value array(int level) {
        if (level > kMaxLevels) fail("recursion limit exceeded");
        ++pos_;
        auto a = T::array();
        skip_ws();
        if (at_end()) fail("EOF while parsing a list");
        if (peek() == ']') {
            ++pos_;
            return T::finish(std::move(a));
        }
        for (;;) {
            skip_ws();
            T::push(a, value(level));
            skip_ws();
            if (at_end()) fail("EOF while parsing a list");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (at_end()) fail("EOF while parsing a value");
                if (peek() == ']') fail("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return T::finish(std::move(a));
            }
            fail("expected `,` or `]`");
        }
    }

    typename T::Value object(int level) {
        if (level > kMaxLevels) fail("recursion limit exceeded");
        ++pos_;
        auto o = T::object();
        skip_ws();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            return T::finish_object(std::move(o));
        }
        for (;;) {
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != '"') fail("key must be a string");
            std::string key = string();
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != ':') fail("expected `:`");
            ++pos_;
            skip_ws();
            auto v = value(level);
            if constexpr (std::is_same_v<T, YamlTarget>) {
                if (o.contains(std::string_view(key))) {
                    fail("duplicate entry with key " + quote_text(key));
                }
            }
            T::add(o, std::move(key), std::move(v));
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (at_end()) fail("EOF while parsing an object");
                if (peek() == '}') fail("trailing comma");
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return T::finish_object(std::move(o));
            }
            fail("expected `,` or `}`");
        }
    }

    void expect_end() {
        skip_ws();
        if (!at_end()) fail("trailing characters");
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

Failure to_failure(std::string_view text, const ParseError& e) {
    return failure_at(e.message, position_of_offset(text, e.offset));
}

}  // namespace

Result<JsonValue> parse_json_value(std::string_view text) {
    Reader<JsonTarget> r(text);
    try {
        r.skip_ws();
        JsonValue v = r.value(0);
        r.expect_end();
        return v;
    } catch (const ParseError& e) {
        return fail(to_failure(text, e));
    }
}

Result<YamlMapping> parse_json_text_to_yaml_mapping(std::string_view text) {
    Reader<YamlTarget> r(text);
    try {
        r.skip_ws();
        if (r.at_end()) r.fail("EOF while parsing a value");
        if (r.peek() != '{') {
            std::size_t start = r.offset();
            char c = r.peek();
            if (c == '[') r.fail("invalid type: sequence, expected a YAML mapping");
            bool starts_value =
                c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || (c >= '0' && c <= '9');
            if (!starts_value) r.fail("expected value");
            // Read the scalar to tell what it is; its own syntax errors come first.
            Reader<JsonTarget> scalar(text);
            scalar.skip_ws();
            JsonValue v = scalar.value(0);
            r.fail_at(fmt::format("invalid type: {}, expected a YAML mapping", describe_json_value(v)),
                      start);
        }
        YamlValue v = r.object(1);
        r.expect_end();
        return std::move(v.as_mapping());
    } catch (const ParseError& e) {
        return fail(to_failure(text, e));
    }
}

}  // namespace norvane::values
