#include "libs/random/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace norvane::random {
namespace {

TEST(SecureRandomBytes, FillsLargeBuffersWithFreshBytes) {
    std::vector<std::uint8_t> a(100000), b(100000);
    ASSERT_TRUE(secure_random_bytes(a));
    ASSERT_TRUE(secure_random_bytes(b));
    EXPECT_NE(a, b);
    // The tail is written too, not only the first chunk.
    EXPECT_NE(std::vector<std::uint8_t>(a.end() - 64, a.end()), std::vector<std::uint8_t>(64, 0));
}

}  // namespace
}  // namespace norvane::random
