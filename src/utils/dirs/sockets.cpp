/*
 * Builds the paths of Unix sockets in the platform's runtime folder and the access string for a
 * pipe. Both socket names go through one helper that rejects a path too long for sockaddr_un. The
 * sidecar name carries a hash of the current user's identity, so that different users get
 * different sockets.
 */
#include <sys/un.h>

#include <fmt/format.h>

#include "libs/codec/sha256.hpp"
#include "src/platform/folders.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::dirs {

namespace {

// Digits of the identity suffix that go into the socket name.
constexpr std::size_t kSocketSuffixDigits = 16;

Result<path> runtime_socket(std::string_view file_name) {
    auto dir = platform::runtime_dir();
    if (!dir) return fail(dir.error());
    path socket = *dir / file_name;
    // sun_path must hold the path and its terminating zero.
    if (socket.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return fail(fmt::format("socket path \"{}\" is longer than a Unix socket allows", socket.string()));
    }
    return socket;
}

}  // namespace

std::string identity_suffix(std::string_view identity) {
    return codec::sha256_hex(identity);
}

Result<path> sidecar_controller_pipe_name() {
    auto identity = platform::current_user_identity();
    if (!identity) return fail(identity.error());
    // Sixteen of the 64 hex digits keep the name short: "pallow-mihomo-sidecar-release-", the
    // suffix and ".sock" make 51 characters. With Linux's 108-byte sun_path, that leaves at most
    // 55 for the folder before the slash.
    std::string suffix = identity_suffix(*identity).substr(0, kSocketSuffixDigits);
    return runtime_socket(fmt::format("pallow-mihomo-sidecar-{}-{}.sock", "release", suffix));
}

Result<std::string> current_user_pipe_sddl() {
    auto identity = platform::current_user_identity();
    if (!identity) return fail(identity.error());
    return fmt::format("D:P(A;;GA;;;{})(A;;GA;;;SY)(A;;GA;;;BA)", *identity);
}

Result<path> service_socket_path() {
    return runtime_socket("quorvel-service.sock");
}

}  // namespace norvane::dirs
