/*
 * Names the package's log targets and gives a macro that tests the level before it formats a
 * message for package_log.
 */
#pragma once
// Log lines of the system-proxy package: untagged, under the targets
// "sysproxy::windows" and "sysproxy::guard".

#include <string>
#include <string_view>

#include "libs/logging/log.hpp"

namespace norvane::sysproxy {

inline constexpr std::string_view kWindowsTarget = "sysproxy::windows";
inline constexpr std::string_view kGuardTarget = "sysproxy::guard";

void package_log(logging::Level level, std::string_view target, std::string message);

}  // namespace norvane::sysproxy

// The format arguments are evaluated just when the level is enabled, so they must not carry side
// effects the caller relies on. The do/while form makes the macro one statement, usable in an
// if/else without braces.
#define NV_SYSPROXY_LOG(lvl, target, ...)                                            \
    do {                                                                             \
        if (::norvane::logging::enabled(::norvane::logging::Level::lvl))             \
            ::norvane::sysproxy::package_log(::norvane::logging::Level::lvl, target, \
                                             fmt::format(__VA_ARGS__));              \
    } while (0)
