#pragma once
// The operating system's cryptographically secure random source.

#include <cstdint>
#include <span>

#include "libs/runtime/failure.hpp"

namespace norvane::random {

// Fills `out` completely or fails with the system's error.
Status secure_random_bytes(std::span<std::uint8_t> out);

}  // namespace norvane::random
