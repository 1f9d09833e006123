#include "libs/values/scalar.hpp"

#include "libs/values/decimal.hpp"
#include "libs/values/failure_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace norvane::values {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Digits of one base; nothing for an empty text, a bad digit or overflow.
std::optional<std::uint64_t> parse_digits(std::string_view s, unsigned base) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = digit_value(c);
        if (d >= static_cast<int>(base)) return std::nullopt;
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base)
            return std::nullopt;
        v = v * base + static_cast<unsigned>(d);
    }
    return v;
}

// The magnitude of an integer text without its sign: prefixed or decimal.
std::optional<std::uint64_t> parse_magnitude(std::string_view s) {
    if (s.size() >= 2 && s[0] == '0') {
        unsigned base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : s[1] == 'b' ? 2 : 0;
        if (base != 0) return parse_digits(s.substr(2), base);
    }
    if (s.size() >= 2 && s[0] == '0') return std::nullopt;  // 007 is a string
    return parse_digits(s, 10);
}

}  // namespace

bool is_null_text(std::string_view s) {
    return s.empty() || is_tagged_null_text(s);
}

bool is_tagged_null_text(std::string_view s) {
    return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> parse_bool_text(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned_text(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    return parse_magnitude(s);
}

std::optional<std::int64_t> parse_signed_text(std::string_view s) {
    bool negative = false;
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
    } else if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    auto m = parse_magnitude(s);
    if (!m) return std::nullopt;
    if (negative) {
        constexpr auto kMinMagnitude =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (*m > kMinMagnitude) return std::nullopt;
        if (*m == kMinMagnitude) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(*m);
    }
    if (*m > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*m);
}

bool is_leading_zero_digits(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.size() < 2 || s[0] != '0') return false;
    for (char c : s.substr(1)) {
        if (!is_digit(c)) return false;
    }
    return true;
}

std::optional<double> parse_float_text(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    // Check the grammar by hand: from_chars alone also takes "inf", "nan" and hex forms.
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // Judged by value: a number too small for a double is zero, one too large is no float.
    auto read = values::read_decimal_double(body);
    if (!read) return std::nullopt;
    double v = *read;
    return negative ? -v : v;
}

namespace {

bool may_resolve(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '~' || c == 'n' || c == 'N' ||
           c == 't' || c == 'T' || c == 'f' || c == 'F';
}

}  // namespace

namespace {

// Decimal digits after an optional sign: an integer however long.
bool is_decimal_integer_text(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// A text left as a string; marked to be written back plain when quoting it
// would change what the core takes it for.
YamlValue plain_string(std::string_view s) {
    if (!may_write_plain(s)) return YamlValue::plain_text(std::string(s));
    return YamlValue(std::string(s));
}

}  // namespace

YamlValue resolve_plain_scalar(std::string_view s) {
    // Most texts start with a letter that no null, bool or number form starts with.
    if (!s.empty() && !may_resolve(s[0])) return plain_string(s);
    if (is_null_text(s)) return YamlValue();
    if (auto b = parse_bool_text(s)) return YamlValue(*b);
    if (auto u = parse_unsigned_text(s)) return YamlValue(*u);
    if (auto i = parse_signed_text(s)) return YamlValue(*i);
    if (is_leading_zero_digits(s)) return plain_string(s);
    // An integer beyond 64 bits keeps its digits: a double would round them.
    if (is_decimal_integer_text(s)) return YamlValue::plain_text(std::string(s));
    if (auto f = parse_float_text(s)) return YamlValue(*f);
    return plain_string(s);
}

Result<YamlValue> read_scalar(std::string_view tag, std::string_view text, bool plain) {
    if (tag.empty()) return plain ? resolve_plain_scalar(text) : YamlValue(std::string(text));
    // The core's reader resolves a plain scalar under the non-specific tag
    // as an untagged one ("! 0x10" is 16, "! true" a boolean): only a
    // quoted or block one is text.
    if (tag == "!") return plain ? resolve_plain_scalar(text) : YamlValue(std::string(text));
    constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
    std::string_view name =
        tag.starts_with(kCorePrefix) ? tag.substr(kCorePrefix.size()) : std::string_view();
    auto bad = [text](std::string_view expected) {
        return std::unexpected(invalid_value(found_string(text), expected));
    };
    if (name == "str") return YamlValue(std::string(text));
    if (name == "null") {
        if (is_tagged_null_text(text)) return YamlValue();
        return bad("null");
    }
    if (name == "bool") {
        if (auto b = parse_bool_text(text)) return YamlValue(*b);
        return bad("a boolean");
    }
    if (name == "int") {
        if (auto u = parse_unsigned_text(text)) return YamlValue(*u);
        if (auto i = parse_signed_text(text)) return YamlValue(*i);
        return bad("an integer");
    }
    if (name == "float") {
        if (!is_leading_zero_digits(text)) {
            if (auto u = parse_unsigned_text(text)) return YamlValue(static_cast<double>(*u));
            if (auto i = parse_signed_text(text)) return YamlValue(static_cast<double>(*i));
            if (auto f = parse_float_text(text)) return YamlValue(*f);
        }
        return bad("a float");
    }
    // Resolving the text here would write back another text than the one
    // the core reads under the tag ("!foo 0x10" as "16").
    return YamlValue::tagged(std::string(tag), YamlValue(std::string(text)));
}

std::string format_yaml_float(double f) {
    if (std::isnan(f)) return ".nan";
    if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
    std::string s = fmt::format("{}", f);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string format_float_for_message(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", f);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace norvane::values
