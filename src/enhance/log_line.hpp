#pragma once
// One line of a chain item's log: console output of a script, the failure
// line the script runner adds, or a warning about a discarded setting.

#include <string>

namespace norvane::enhance {

struct ScriptLogLine {
    // "log", "info", "error", "debug", "warn", "table", "exception", or any
    // text a script passes to the log function itself.
    std::string level;
    std::string text;

    friend bool operator==(const ScriptLogLine&, const ScriptLogLine&) = default;
};

}  // namespace norvane::enhance
