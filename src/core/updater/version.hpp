#pragma once
// The one version rule of the updates: four numbers read leniently from a
// version text ("v2.5.10", "2.5.10+7", "2.5.10-rc.1") and compared in order.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace norvane::updater {

struct ParsedVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::uint64_t fourth = 0;
    friend auto operator<=>(const ParsedVersion&, const ParsedVersion&) = default;
};

std::optional<ParsedVersion> parse_app_version(std::string_view text);

// True when both texts read and `offered` is greater than `running`.
bool is_newer_than(std::string_view offered, std::string_view running);

// True when `min_supported` is not empty, both read, and `running` is below it.
bool below_min_supported(std::string_view min_supported, std::string_view running);

// Whether the SHA-256 of "{device_id}:{seed}" (its first four bytes, big
// endian, modulo 100) falls below `percent`.
bool rollout_member(std::string_view device_id, std::string_view seed, std::uint32_t percent);

}  // namespace norvane::updater
