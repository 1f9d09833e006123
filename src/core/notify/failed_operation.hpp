#pragma once
// The system-proxy operation a failure belongs to. Command failures carry the
// first two; pending failures any of the four.

#include <cstdint>
#include <string_view>

namespace norvane::notify {

enum class FailedOperation : std::uint8_t {
    SystemProxyEnable = 0,
    SystemProxyDisable = 1,
    SystemProxyRestore = 2,
    SystemProxyGuard = 3,
};

// The JSON string: "systemProxyEnable", "systemProxyDisable",
// "systemProxyRestore", "systemProxyGuard".
std::string_view failed_operation_text(FailedOperation operation);

}  // namespace norvane::notify
