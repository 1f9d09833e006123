#pragma once
// One run of a user script in a fresh JavaScript global: the script defines
// main(config, profileName); the object main returns becomes the new
// configuration. Console output is collected as log lines under fixed limits.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"
#include "src/enhance/log_line.hpp"

namespace norvane::script {

using enhance::ScriptLogLine;

inline constexpr std::size_t kMaxResultBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxLogLines = 1000;
inline constexpr std::size_t kMaxLogBytes = 1024 * 1024;
inline constexpr std::size_t kDefaultHeapBytes = 512u * 1024 * 1024;

struct EngineLimits {
    // The run is interrupted when it is still going at this time.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Most the engine's garbage-collected heap may hold during the run.
    std::size_t heap_bytes = kDefaultHeapBytes;
};

struct EngineOutcome {
    // The new configuration (keys lower-cased), or the failure message.
    std::expected<values::YamlMapping, std::string> result;
    // The deadline stopped the run; `result` then holds a failure.
    bool interrupted = false;
    // The console lines written up to the end of the run.
    std::vector<ScriptLogLine> logs;
};

// Runs one script on the calling thread (a blocking-pool thread; each thread
// keeps one engine context and gives every run a fresh global). Fails only
// when the engine cannot provide a context.
Result<EngineOutcome> run_script_in_engine(std::string_view script, std::string_view config_json,
                                           std::string_view name, const EngineLimits& limits = {});

// Reads the text main's result was turned into: white space trimmed, one
// pair of surrounding quotes dropped, then exactly one JSON object (nesting
// limited) read into a mapping in member order.
Result<values::YamlMapping> parse_script_result(std::string_view text);

// The profile name as it is put between single quotes in the evaluated code.
std::string escape_script_name(std::string_view name);

}  // namespace norvane::script
