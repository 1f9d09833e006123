/*
 * Turns an operation into its JSON text by using the enumerator's value as an index.
 */
#include "src/core/notify/failed_operation.hpp"

#include <array>

namespace norvane::notify {

namespace {
// Must follow the enumerators' order: SystemProxyRestore is 2 and picks the third entry.
constexpr std::array<std::string_view, 4> kTexts = {"systemProxyEnable", "systemProxyDisable",
                                                    "systemProxyRestore", "systemProxyGuard"};
}  // namespace

std::string_view failed_operation_text(FailedOperation operation) {
    // A value outside the enumerators, such as 4, throws std::out_of_range.
    return kTexts.at(static_cast<std::size_t>(operation));
}

}  // namespace norvane::notify
