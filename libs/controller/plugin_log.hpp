#pragma once
// Log records of the controller plugin, under its three targets: the client
// (requests, streams and their registry), the commands, and the opening of
// the core's local socket for a stream.

#include <fmt/format.h>

#include <string_view>

#include "libs/logging/log.hpp"

namespace norvane::controller {

inline constexpr std::string_view kClientTarget = "norvane::controller::client";
inline constexpr std::string_view kCommandTarget = "norvane::controller::commands";
inline constexpr std::string_view kStreamTarget = "norvane::controller::stream";

// True when a record at `level` under `target` would be kept.
bool plugin_log_enabled(logging::Level level, std::string_view target);
void plugin_log(logging::Level level, std::string_view target, const char* file, unsigned line,
                std::string message);

}  // namespace norvane::controller

#define NV_CTL_LOG(lvl, target, ...)                                                                        \
    do {                                                                                                    \
        if (::norvane::controller::plugin_log_enabled(lvl, target)) {                                       \
            ::norvane::controller::plugin_log(lvl, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
        }                                                                                                   \
    } while (0)

#define NV_CTL_WARN(target, ...) NV_CTL_LOG(::norvane::logging::Level::Warn, target, __VA_ARGS__)
#define NV_CTL_ERROR(target, ...) NV_CTL_LOG(::norvane::logging::Level::Error, target, __VA_ARGS__)
#define NV_CTL_DEBUG(target, ...) NV_CTL_LOG(::norvane::logging::Level::Debug, target, __VA_ARGS__)
#define NV_CTL_TRACE(target, ...) NV_CTL_LOG(::norvane::logging::Level::Trace, target, __VA_ARGS__)
