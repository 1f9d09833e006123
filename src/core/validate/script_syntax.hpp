#pragma once
// Evaluating a user script's top-level code once in a fresh JavaScript global
// (main is not called): the check that a Script item at least parses and
// starts.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::validate {

// The silent console every checked script gets first.
inline constexpr std::string_view kConsoleShim =
    "var console = Object.freeze({log(...data){},info(...data){},error(...data){},debug(...data){}});";

struct ScriptSyntaxResult {
    // The error's display text ("SyntaxError: ..."); nothing when the script evaluated.
    std::optional<std::string> error;
    // The deadline stopped the evaluation.
    bool timed_out = false;
};

// Runs on the calling thread, a thread of the blocking pool (the engine keeps
// one context per thread). An evaluation still going at `deadline` is
// interrupted, so a script that never ends frees its thread.
ScriptSyntaxResult check_script_syntax(std::string_view script,
                                       std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace norvane::validate
