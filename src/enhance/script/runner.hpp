#pragma once
// Applies one Script item to the configuration built so far. A run never
// fails as a whole: on any problem the configuration comes back as it was
// handed in, with the run's log lines and one "exception" line saying why.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/enhance/log_line.hpp"
#include "src/enhance/script/engine.hpp"

namespace norvane::script {

struct ScriptRunOutcome {
    values::YamlMapping config;
    // Top-level keys the script added or changed (lower-cased), in the new
    // mapping's order; keys it removed are not listed.
    std::vector<std::string> changed_keys;
    std::vector<ScriptLogLine> logs;
    // The config is normalised as the core reads it (enhance::normalize_keys):
    // how many merge keys of the script's result merged nothing and were dropped.
    std::size_t dropped_merge_keys = 0;
};

struct ScriptRunLimits {
    // From handing the run to the blocking pool until its outcome arrives;
    // the engine is interrupted when the time is up.
    std::chrono::steady_clock::duration run_time = std::chrono::seconds(5);
    // Extra wait for an interrupted run to come back before giving up on it.
    std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(1);
    // The compact JSON text of the configuration handed to the script.
    std::size_t max_config_bytes = 10 * 1024 * 1024;
    std::size_t heap_bytes = kDefaultHeapBytes;
};

// `name` is the current profile's name (empty when there is none).
runtime::Task<ScriptRunOutcome> run_enhance_script(values::YamlMapping config, std::string script,
                                                   std::string name, ScriptRunLimits limits = {});

// "5s", "250ms": how the time-out message states the limit.
std::string describe_run_time(std::chrono::steady_clock::duration d);

}  // namespace norvane::script
