#include "libs/values/scalar.hpp"

#include "libs/values/decimal.hpp"

#include <fmt/format.h>

#include <array>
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
// would change what another reader (the core) takes it for.
YamlValue plain_string(std::string_view s) {
    if (plain_text_reads_as_other(s)) return YamlValue::plain_text(std::string(s));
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

bool plain_text_reads_as_other(std::string_view s) {
    if (s.empty()) return true;
    char c = s[0];
    if (!may_resolve(c) && c != 'y' && c != 'Y' && c != 'o' && c != 'O' && c != '_') return false;
    if (is_null_text(s) || parse_bool_text(s) || parse_unsigned_text(s) || parse_signed_text(s)) return true;
    // YAML 1.1 readers also take these as booleans and leading-zero digits as octal.
    static constexpr std::array<std::string_view, 16> kYaml11Bools = {
        "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF"};
    for (auto w : kYaml11Bools) {
        if (s == w) return true;
    }
    if (is_leading_zero_digits(s)) return true;
    if (parse_float_text(s)) return true;
    // Looser integer readers drop "_" and take any base prefix ("1_000", "0X1F", "0777").
    std::string t;
    for (char ch : s) {
        if (ch != '_') t.push_back(ch);
    }
    std::string_view v = t;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
    if (v.empty()) return false;
    if (v.size() > 2 && v[0] == '0') {
        char p = v[1];
        unsigned base = (p == 'x' || p == 'X')   ? 16
                        : (p == 'o' || p == 'O') ? 8
                        : (p == 'b' || p == 'B') ? 2
                                                 : 0;
        if (base != 0) {
            for (char ch : v.substr(2)) {
                if (digit_value(ch) >= static_cast<int>(base)) return false;
            }
            return true;
        }
    }
    for (char ch : v) {
        if (!is_digit(ch)) return false;
    }
    return true;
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
