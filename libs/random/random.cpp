/*
 * Fills the caller's buffer from getrandom, calling it again after a short read until the buffer
 * is full.
 */
#include <sys/random.h>

#include <cerrno>

#include "libs/random/random.hpp"

namespace norvane::random {

Status secure_random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            // A signal interrupted the call before it wrote anything, so it is repeated.
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno).context("failed to read the system random source"));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace norvane::random
