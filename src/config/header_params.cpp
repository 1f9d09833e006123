/*
 * Looks up one parameter in a header of semicolon-separated pieces, working on views of the
 * caller's text. Both lookups share one walker, which hands each matching value to a callback and
 * stops when that returns true. The text lookup accepts the first match, while the numeric one
 * goes on until a value parses.
 */
#include "src/config/header_params.hpp"

#include <charconv>

namespace norvane::config {

namespace {

std::string_view trim(std::string_view s) {
    auto white = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

// Calls `visit(value)` for each piece keyed `name`, in order, until it returns true.
template <class Visit>
void for_each_value(std::string_view header, std::string_view name, Visit&& visit) {
    std::size_t start = 0;
    for (;;) {
        std::size_t semi = header.find(';', start);
        // Only the ends of the whole piece are trimmed: "filename =a" has the key "filename " with
        // its blank and does not match "filename".
        std::string_view piece = trim(
            header.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name && visit(piece.substr(eq + 1)))
            return;
        if (semi == std::string_view::npos) return;
        start = semi + 1;
    }
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // from_chars takes no plus sign, so one is dropped here; "++7" still fails on the second.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Comparing the end refuses trailing text: "12x" converts to 12 but stops at the "x".
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> parse_header_params(std::string_view header, std::string_view name) {
    std::optional<std::string> found;
    for_each_value(header, name, [&](std::string_view value) {
        found = std::string(value);
        return true;
    });
    return found;
}

std::optional<std::uint64_t> find_header_param(std::string_view header, std::string_view name) {
    std::optional<std::uint64_t> found;
    for_each_value(header, name, [&](std::string_view value) {
        found = parse_u64(value);
        return found.has_value();
    });
    return found;
}

std::string default_remote_profile_name(std::optional<std::string> name) {
    return name ? std::move(*name) : std::string("Remote File");
}

}  // namespace norvane::config
