#include "libs/values/core_plain.hpp"

#include <array>
#include <string>

#include "libs/codec/ascii.hpp"

namespace norvane::values {

namespace {

using codec::ascii_lower;
using codec::is_ascii_digit;

bool is_sign(char c) {
    return c == '+' || c == '-';
}

// A non-empty run of digits of `base`, letters in either case.
bool digits_of_base(std::string_view s, unsigned base) {
    if (s.empty()) return false;
    for (char c : s) {
        char l = ascii_lower(c);
        unsigned d = is_ascii_digit(c)        ? static_cast<unsigned>(c - '0')
                     : (l >= 'a' && l <= 'z') ? static_cast<unsigned>(l - 'a' + 10)
                                              : 99;
        if (d >= base) return false;
    }
    return true;
}

bool in(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words) {
        if (s == w) return true;
    }
    return false;
}

// The reader's table for texts starting with a letter of "yYnNtTfFoO~".
bool is_word_of_table(std::string_view s) {
    return in(s, {"true", "True", "TRUE", "false", "False", "FALSE", "~", "null", "Null", "NULL"});
}

// The integer forms of the reader's number parser (an optional sign; "0b",
// "0o", "0x" in either case; a leading "0" for octal, "0" alone included),
// range aside.
bool is_integer_form(std::string_view s) {
    if (!s.empty() && is_sign(s[0])) s.remove_prefix(1);
    if (s.empty()) return false;
    if (s[0] != '0') return digits_of_base(s, 10);
    if (s.size() >= 3) {
        char p = ascii_lower(s[1]);
        if (p == 'b') return digits_of_base(s.substr(2), 2);
        if (p == 'o') return digits_of_base(s.substr(2), 8);
        if (p == 'x') return digits_of_base(s.substr(2), 16);
    }
    return s.size() == 1 || digits_of_base(s.substr(1), 8);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool is_float_form(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && is_sign(s[i])) ++i;
    std::size_t whole = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++whole;
    std::size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++fraction;
        if (whole == 0 && fraction == 0) return false;
    } else if (whole == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && is_sign(s[i])) ++i;
        std::size_t exponent = 0;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == s.size();
}

// "0b" and "0o" read as base 2 and 8 of what follows, a sign there
// included ("0b+11", "0o-17"); "-0b" and "-0o" take digits only.
bool is_prefixed_signed_form(std::string_view s) {
    bool negative = s.starts_with('-');
    std::string_view rest = negative ? s.substr(1) : s;
    unsigned base = rest.starts_with("0b") ? 2 : rest.starts_with("0o") ? 8 : 0;
    if (base == 0) return false;
    rest.remove_prefix(2);
    if (!negative && !rest.empty() && is_sign(rest[0])) rest.remove_prefix(1);
    return digits_of_base(rest, base);
}

// One or two digits, as the reader's time parser takes a field.
bool take_field(std::string_view s, std::size_t& i, int& out) {
    if (i >= s.size() || !is_ascii_digit(s[i])) return false;
    out = s[i++] - '0';
    if (i < s.size() && is_ascii_digit(s[i])) out = out * 10 + (s[i++] - '0');
    return true;
}

bool take_char(std::string_view s, std::size_t& i, char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
}

int days_in(int month, int year) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// The reader's time layouts: a date; a date, "T" or "t", a time and a zone;
// a date, spaces and a time without a zone. A zone offset counts whatever
// its figures, as some versions of the core take any two digits there.
bool core_reads_as_time(std::string_view s) {
    if (s.size() < 5 || s[4] != '-') return false;
    int year = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        if (!is_ascii_digit(s[k])) return false;
        year = year * 10 + (s[k] - '0');
    }
    std::size_t i = 5;
    int month = 0, day = 0;
    if (!take_field(s, i, month) || month < 1 || month > 12) return false;
    if (!take_char(s, i, '-') || !take_field(s, i, day)) return false;
    if (day < 1 || day > days_in(month, year)) return false;
    if (i == s.size()) return true;
    // "T" or "t" before a time with a zone; one or more spaces before a time without.
    bool zone = s[i] == 'T' || s[i] == 't';
    if (zone) {
        ++i;
    } else if (s[i] == ' ') {
        while (i < s.size() && s[i] == ' ') ++i;
    } else {
        return false;
    }
    int hour = 0, minute = 0, second = 0;
    if (!take_field(s, i, hour) || hour > 23) return false;
    if (!take_char(s, i, ':') || !take_field(s, i, minute) || minute > 59) return false;
    if (!take_char(s, i, ':') || !take_field(s, i, second) || second > 59) return false;
    // Fractional seconds after "." or ",", any number of digits.
    if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && is_ascii_digit(s[i + 1])) {
        i += 2;
        while (i < s.size() && is_ascii_digit(s[i])) ++i;
    }
    if (!zone) return i == s.size();
    if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
    std::string_view z = s.substr(i);
    return z.size() == 6 && is_sign(z[0]) && is_ascii_digit(z[1]) && is_ascii_digit(z[2]) && z[3] == ':' &&
           is_ascii_digit(z[4]) && is_ascii_digit(z[5]);
}

// The text with every "_" removed, in `buffer` when there is one.
std::string_view without_underscores(std::string_view s, std::string& buffer) {
    if (s.find('_') == std::string_view::npos) return s;
    buffer.reserve(s.size());
    for (char c : s) {
        if (c != '_') buffer.push_back(c);
    }
    return buffer;
}

// What the reader makes of a text starting with a sign or a digit, other
// than the same string: its table, a time value, then with every "_"
// removed an integer, a float or the prefixed forms.
bool number_route_reads_as_other(std::string_view s) {
    if (is_sign(s[0]) && in(s, {"+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"})) return true;
    if (core_reads_as_time(s)) return true;
    std::string without;
    std::string_view plain = without_underscores(s, without);
    return is_integer_form(plain) || is_float_form(plain) || is_prefixed_signed_form(plain);
}

// A text starting with ".": the table, then the reader's float parser,
// which takes "_" between digits as the language's literals do (taken here
// wherever it stands).
bool dot_route_reads_as_other(std::string_view s) {
    if (in(s, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF"})) return true;
    std::string without;
    return is_float_form(without_underscores(s, without));
}

// YAML 1.1 booleans, which the core's writer quotes for other readers.
bool is_yaml11_bool(std::string_view s) {
    return in(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off",
                  "OFF"});
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$, the YAML 1.1 base-60 form.
bool is_base60(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && is_sign(s[i])) ++i;
    if (i >= s.size() || !is_ascii_digit(s[i])) return false;
    while (i < s.size() && (is_ascii_digit(s[i]) || s[i] == '_')) ++i;
    std::size_t groups = 0;
    while (i < s.size() && s[i] == ':') {
        ++i;
        std::size_t start = i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i;
        std::size_t n = i - start;
        if (n == 0 || n > 2 || (n == 2 && s[start] > '5')) return false;
        ++groups;
    }
    if (groups == 0) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && (is_ascii_digit(s[i]) || s[i] == '_')) ++i;
    }
    return i == s.size();
}

}  // namespace

bool may_write_plain(std::string_view s) {
    // The reader's first character picks its route (the empty text is null);
    // the YAML 1.1 booleans and base-60 forms start where those routes do.
    if (s.empty()) return false;
    // Plain "<<" as a key is a merge key to the core: the mapping under it
    // is lent to the mapping it stands in, where the string was one key.
    if (s == "<<") return false;
    switch (s[0]) {
        case 'y':
        case 'Y':
        case 'n':
        case 'N':
        case 'o':
        case 'O':
            return !is_word_of_table(s) && !is_yaml11_bool(s);
        case 't':
        case 'T':
        case 'f':
        case 'F':
        case '~':
            return !is_word_of_table(s);
        case '.':
            return !dot_route_reads_as_other(s);
        case '+':
        case '-':
            return !number_route_reads_as_other(s) && !is_base60(s);
        default:
            return !is_ascii_digit(s[0]) || (!number_route_reads_as_other(s) && !is_base60(s));
    }
}

}  // namespace norvane::values
