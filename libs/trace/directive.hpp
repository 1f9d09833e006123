#pragma once
// Directive filters: "target=level" pairs and one bare level. A target
// directive applies to every target that begins with its text; the longest
// applicable target decides; the bare level covers the rest.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/trace/level.hpp"
#include "libs/trace/short_text.hpp"

namespace norvane::trace {

// The log-filter environment variable.
inline constexpr const char* kLogFilterVariable = "NORVANE_LOG";

// Log targets of the platform components that stay quiet, and of the
// controller plugin, which logs at the configured level. The shell's target
// begins the targets of all shell plugins.
inline constexpr std::string_view kWebViewTarget = "webview";
inline constexpr std::string_view kWebSocketClientTarget = "ws_client";
inline constexpr std::string_view kWebSocketProtocolTarget = "ws_protocol";
inline constexpr std::string_view kShellTarget = "tauri";
inline constexpr std::string_view kControllerPluginTarget = "tauri_plugin_orvex";

// One target=level pair of the log-filter variable.
struct TargetDirective {
    LevelFilter level = LevelFilter::Trace;
    ShortText target;
    // The text after "=" when it names no level.
    std::optional<ShortText> level_text;

    // "target=level", with the level text when there is one.
    std::string to_string() const;
    friend bool operator==(const TargetDirective&, const TargetDirective&) = default;
};

// Splits the variable's text at ",", trims each item, keeps the items with "=".
std::vector<TargetDirective> parse_env_directives(std::string_view text);

// True when a variable's target is a quiet target or one of its sub-modules.
bool is_quiet_target(std::string_view target);

class DirectiveFilter {
public:
    struct Directive {
        std::string target;
        LevelFilter level;
    };

    // Parses a comma-separated directive text; an invalid item fails the
    // whole text with a description of that item's fault.
    static Result<DirectiveFilter> parse(std::string_view text);

    LevelFilter level_for(std::string_view target) const;
    bool enabled(std::string_view target, Level level) const { return passes(level_for(target), level); }
    // The most verbose level any directive lets through.
    LevelFilter max_level() const { return max_level_; }
    LevelFilter default_level() const { return default_level_; }
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;  // target directives, longest target first
    // The bare level: applies to targets that no target directive covers.
    LevelFilter default_level_ = LevelFilter::Off;
    LevelFilter max_level_ = LevelFilter::Off;
};

// The directive text: the variable's pairs (without quiet targets), the
// level, the four platform targets at off and the controller plugin at the level.
std::string default_directive_text(LevelFilter level, const std::vector<TargetDirective>& directives);
Result<DirectiveFilter> build_default_directives(LevelFilter level,
                                                 const std::vector<TargetDirective>& directives);

using LineSink = std::function<void(std::string_view)>;

// Like build_default_directives, but an invalid pair is reported on `errors`
// as one line and the filter is built without the variable's pairs.
DirectiveFilter build_trace_filter(LevelFilter level, const std::vector<TargetDirective>& directives,
                                   const LineSink& errors);

}  // namespace norvane::trace
