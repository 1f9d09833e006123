/*
 * Reads version texts into four numbers, orders them, and decides staged rollouts by hash.
 * is_newer_than and below_min_supported both go through parse_app_version, which hands the dotted
 * parts to numeric_part, so a text that does not parse makes both answer false. rollout_member
 * stands apart: it parses nothing and keeps no state, so the same input gets the same answer on
 * each call.
 */
#include "src/core/updater/version.hpp"

#include <openssl/sha.h>

#include "libs/codec/ascii.hpp"

#include <string>
#include <vector>

namespace norvane::updater {

namespace {

std::optional<std::uint64_t> numeric_part(std::string_view part) {
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value cannot wrap: at 1844674407370955161 a digit 5 still
        // fits and a digit 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<ParsedVersion> parse_app_version(std::string_view text) {
    text = codec::trim_unicode_space(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);

    std::string_view core = text;
    std::optional<std::string_view> build;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        core = text.substr(0, plus);
        build = text.substr(plus + 1);
    }
    // The build text is already cut off, so a dash inside it does not matter: 2.5.10+a-b has the
    // core 2.5.10.
    if (auto dash = core.find('-'); dash != std::string_view::npos) core = core.substr(0, dash);

    std::vector<std::uint64_t> parts;
    std::string_view rest = core;
    // Parts after the fourth are neither read nor checked.
    while (parts.size() < 4) {
        auto dot = rest.find('.');
        auto value = numeric_part(rest.substr(0, dot));
        if (!value) return std::nullopt;
        parts.push_back(*value);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    ParsedVersion v;
    v.major = parts[0];
    if (parts.size() > 1) v.minor = parts[1];
    if (parts.size() > 2) v.patch = parts[2];
    if (parts.size() > 3) {
        v.fourth = parts[3];
    } else if (build) {
        std::string_view b = *build;
        if (b.starts_with('+')) b.remove_prefix(1);
        v.fourth = numeric_part(b).value_or(0);
    }
    return v;
}

bool is_newer_than(std::string_view offered, std::string_view running) {
    auto a = parse_app_version(offered);
    auto b = parse_app_version(running);
    return a && b && *a > *b;
}

bool below_min_supported(std::string_view min_supported, std::string_view running) {
    if (min_supported.empty()) return false;
    auto min = parse_app_version(min_supported);
    auto run = parse_app_version(running);
    return min && run && *run < *min;
}

bool rollout_member(std::string_view device_id, std::string_view seed, std::uint32_t percent) {
    std::string text = std::string(device_id) + ":" + std::string(seed);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::uint32_t head = (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) |
                         (std::uint32_t(digest[2]) << 8) | std::uint32_t(digest[3]);
    // The remainder, 0 to 99, does not depend on percent, so raising percent only adds devices; 0
    // admits none and 100 or more admits all.
    return head % 100 < percent;
}

}  // namespace norvane::updater
