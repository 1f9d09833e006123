/*
 * Decides by exact text match whether a window may call a command; no capabilities means no.
 */
#include "libs/shell/context.hpp"

#include <algorithm>

namespace norvane::shell {

bool AppContext::allows(std::string_view window_label, std::string_view command_key) const {
    // One capability has to list both; a window from one and a command from another do not
    // combine.
    return std::ranges::any_of(capabilities, [&](const Capability& c) {
        return std::ranges::find(c.windows, window_label) != c.windows.end() &&
               std::ranges::find(c.commands, command_key) != c.commands.end();
    });
}

}  // namespace norvane::shell
