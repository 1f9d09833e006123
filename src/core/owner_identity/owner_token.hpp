#pragma once
// The owner token: 32 random bytes in a private file of the data folder
// that prove to the service that a request comes from the folder's owner.
// Created once, never rewritten; every call reads the folder and the file
// again, nothing is cached.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/service-ipc/session.hpp"

namespace norvane::owner_identity {

inline constexpr std::string_view kOwnerTokenFile = ".quorvel-service-owner-token";
inline constexpr std::size_t kOwnerTokenBytes = 32;

// 64 lower-case hexadecimal digits, two per byte.
std::string format_token_hex(std::span<const std::uint8_t> bytes);

// The credentials of the current user for the canonical data folder,
// creating the token file when it is missing. The file is written under a
// private temporary name and linked into place, so no caller ever sees a
// short token; when two callers race, the first link wins and both return it.
Result<service_ipc::OwnerCredentials> ensure_owner_token();

// Checks an open token file: a regular file of exactly 32 bytes owned by `uid`.
Status check_owner_token_file(int fd, uid_t uid);

}  // namespace norvane::owner_identity
