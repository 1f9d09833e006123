/*
 * Turns directive texts into filters, and builds the default text from the variable's pairs and a
 * level. Reading the variable is lenient: items without "=" are skipped, and an unknown level is
 * carried along as text. DirectiveFilter::parse is strict and rejects the whole text at the first
 * bad item, so that is where such a level comes to light. build_trace_filter joins the two and
 * falls back to the defaults alone when parsing fails.
 */
#include "libs/trace/directive.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "libs/trace/text_util.hpp"

namespace norvane::trace {

namespace {

// The controller plugin is not in this list because it is set to the configured level, not to off.
constexpr std::array<std::string_view, 4> kPlatformTargets = {kWebViewTarget, kWebSocketClientTarget,
                                                              kWebSocketProtocolTarget, kShellTarget};

// Empty parts are kept, so "a,,b" gives three parts and an empty text gives one empty part. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = text.find(sep, start);
        parts.push_back(
            text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

}  // namespace

std::string TargetDirective::to_string() const {
    std::string text(target.view());
    text.push_back('=');
    // The unparsed text goes first, so an unknown level such as "loud" reaches the strict parser
    // and its message unchanged.
    text.append(level_text ? level_text->view() : level_word(level));
    return text;
}

std::vector<TargetDirective> parse_env_directives(std::string_view text) {
    std::vector<TargetDirective> result;
    for (std::string_view item : split(text, ',')) {
        item = trim_unicode_whitespace(item);
        // Only the first "=" separates: "a=b=c" has the target "a" and the value "b=c".
        std::size_t eq = item.find('=');
        if (item.empty() || eq == std::string_view::npos) continue;
        TargetDirective directive;
        directive.target = item.substr(0, eq);
        std::string_view value = item.substr(eq + 1);
        // "app=" means everything from that target and is written back as "app=trace".
        if (value.empty()) {
            directive.level = LevelFilter::Trace;
        } else if (auto level = parse_level_value(value)) {
            directive.level = *level;
        } else {
            directive.level_text.emplace(value);
        }
        result.push_back(std::move(directive));
    }
    return result;
}

// The "::" is required after a longer match, so "tauri::window" is quiet while "tauri_updater" is
// a target of its own.
bool is_quiet_target(std::string_view target) {
    auto quiet = [&](std::string_view q) {
        return target == q || (target.starts_with(q) && target.substr(q.size()).starts_with("::"));
    };
    return std::ranges::any_of(kPlatformTargets, quiet) || quiet(kControllerPluginTarget);
}

Result<DirectiveFilter> DirectiveFilter::parse(std::string_view text) {
    DirectiveFilter filter;
    std::optional<LevelFilter> bare;
    std::vector<Directive> targets;
    // Items are not trimmed here, unlike in parse_env_directives.
    for (std::string_view item : split(text, ',')) {
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level_value(item)) {
                // A later bare level replaces an earlier one.
                bare = *level;
            } else {
                // A bare name enables that target fully.
                targets.push_back({std::string(item), LevelFilter::Trace});
            }
            continue;
        }
        std::string_view target = item.substr(0, eq);
        std::string_view value = item.substr(eq + 1);
        if (target.empty()) return fail(fmt::format("invalid filter directive `{}`: missing target", item));
        auto level = parse_level_value(value);
        if (!level)
            return fail(fmt::format("invalid filter directive `{}`: unknown level `{}`", item, value));
        targets.push_back({std::string(target), *level});
    }
    // Among directives of the same target the later one wins; then longest target first.
    std::vector<Directive> unique;
    for (auto& d : targets) {
        auto same = std::ranges::find_if(unique, [&](const Directive& u) { return u.target == d.target; });
        if (same != unique.end()) {
            // Overwriting in place leaves one entry per target: "app=debug,app=error" ends as a
            // single "app" at error.
            same->level = d.level;
        } else {
            unique.push_back(std::move(d));
        }
    }
    // Two different targets of one length never both begin the same target,
    // so their order does not matter.
    std::sort(unique.begin(), unique.end(),
              [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    filter.directives_ = std::move(unique);
    filter.default_level_ = bare.value_or(LevelFilter::Off);
    // Starts from the bare level, so a filter that is off by default but has "app=debug" still
    // reports debug.
    filter.max_level_ = filter.default_level_;
    for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
    return filter;
}

// The first match is the longest one because parse sorted the list by length; without that order a
// short prefix could hide a longer directive.
LevelFilter DirectiveFilter::level_for(std::string_view target) const {
    for (const auto& d : directives_) {
        if (target.starts_with(d.target)) return d.level;
    }
    return default_level_;
}

std::string default_directive_text(LevelFilter level, const std::vector<TargetDirective>& directives) {
    std::string text;
    text.reserve(96);
    for (const auto& d : directives) {
        // A kept "tauri::window=trace" would be longer than "tauri=off" and would win over it, so
        // quiet targets and their sub-modules are dropped here.
        if (is_quiet_target(d.target)) continue;
        text.append(d.to_string());
        text.push_back(',');
    }
    text.append(level_word(level));
    for (std::string_view target : kPlatformTargets) {
        text.push_back(',');
        text.append(target);
        text.append("=off");
    }
    text.push_back(',');
    // The shell's target is a prefix of this one and is off, so the plugin needs its own longer
    // directive. For info and "app=debug" the text starts "app=debug,info," and ends with this
    // plugin at info.
    text.append(kControllerPluginTarget);
    text.push_back('=');
    text.append(level_word(level));
    return text;
}

Result<DirectiveFilter> build_default_directives(LevelFilter level,
                                                 const std::vector<TargetDirective>& directives) {
    return DirectiveFilter::parse(default_directive_text(level, directives));
}

DirectiveFilter build_trace_filter(LevelFilter level, const std::vector<TargetDirective>& directives,
                                   const LineSink& errors) {
    auto filter = build_default_directives(level, directives);
    if (filter) return std::move(*filter);
    // An empty sink is allowed; the pairs are then ignored without a message.
    if (errors) {
        errors(fmt::format("tracing-tessik: ignoring invalid directives of the log-filter variable {}: {}\n",
                           kLogFilterVariable, filter.error().render()));
    }
    // One bad pair discards all of the variable's pairs. Should even this text fail to parse, the
    // default filter lets nothing through.
    auto fallback = build_default_directives(level, {});
    return fallback ? std::move(*fallback) : DirectiveFilter{};
}

}  // namespace norvane::trace
