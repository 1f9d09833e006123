#pragma once
// Identifiers of open controller streams: random version-4 UUIDs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::controller {

// Fills the bytes from a secure random source, or fails.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

struct StreamId {
    std::array<std::uint8_t, 16> bytes{};

    // 16 bytes from `random`, then the version nibble 4 and the RFC 4122 variant.
    static Result<StreamId> random(const RandomSource& random);
    // The hyphenated form (8-4-4-4-12), the 32-digit form, the hyphenated form
    // in braces or after "urn:uuid:"; digits in either case.
    static Result<StreamId> parse(std::string_view text);

    // 36 lower-case characters with hyphens after the 8th, 12th, 16th and 20th digit.
    std::string text() const;
    // The text between double quotes.
    std::string json() const;

    friend bool operator==(const StreamId&, const StreamId&) = default;
};

struct StreamIdHash {
    std::size_t operator()(const StreamId& id) const noexcept;
};

// "[id, id, ...]"
std::string stream_id_list_text(std::span<const StreamId> ids);

}  // namespace norvane::controller
