#include "libs/values/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace norvane::values {

namespace {

// The power of ten of the literal's first non-zero digit (0 for 1 to 9.99,
// -1 for 0.1 to 0.999, 2 for 100 to 999); nothing for a zero value. The
// exponent saturates far beyond any double.
std::optional<std::int64_t> leading_power(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t integer_end = i;
    while (integer_end < s.size() && s[integer_end] >= '0' && s[integer_end] <= '9') ++integer_end;
    // Each digit's power of ten: integer digits count down to 0, fraction digits go on below.
    std::int64_t power = static_cast<std::int64_t>(integer_end - i) - 1;
    std::optional<std::int64_t> first;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '.') continue;
        if (c < '0' || c > '9') break;
        if (!first && c != '0') first = power;
        --power;
    }
    if (!first) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        constexpr std::int64_t kCap = 1'000'000'000;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (exponent < kCap) exponent = exponent * 10 + (s[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return *first + exponent;
}

}  // namespace

std::optional<double> read_decimal_double(std::string_view literal) {
    bool negative = !literal.empty() && literal.front() == '-';
    std::string_view body = literal;
    // from_chars takes no "+".
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc() && std::isfinite(value)) return value;
    if (ec != std::errc::result_out_of_range && std::isfinite(value)) return std::nullopt;
    // Out of range: a value of 1 or more overflowed, anything smaller underflowed.
    auto power = leading_power(literal);
    if (power && *power >= 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
}

}  // namespace norvane::values
