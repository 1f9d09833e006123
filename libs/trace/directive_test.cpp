/*
 * Tests the path from the variable's text to a working filter in stages: the normalised directive
 * text, the strict parser, the choice of the deciding directive, and the fallback after an invalid
 * pair. The last tests cover reading the variable itself, where a lone level word is recognised by
 * narrower rules than a level inside a directive. Most cases are tables whose rows print their
 * input on failure.
 */
#include "libs/trace/directive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/trace/pipeline.hpp"

namespace norvane::trace {
namespace {

// Ends in "=" so that each expectation can append the level word of the controller plugin.
constexpr std::string_view kQuietTail =
    "webview=off,ws_client=off,ws_protocol=off,tauri=off,tauri_plugin_orvex=";

// Stops before the strict parser, so even a pair with an unknown level can be checked as text.
std::string text_for(LevelFilter level, std::string_view variable) {
    return default_directive_text(level, parse_env_directives(variable));
}

TEST(DirectiveText, UnsetVariableGivesLevelAndFiveQuietTargets) {
    // An empty variable splits into one empty item, which is skipped, so only the level and the
    // fixed targets remain.
    EXPECT_EQ(text_for(LevelFilter::Info, ""), "info," + std::string(kQuietTail) + "info");
    auto filter = build_default_directives(LevelFilter::Info, {});
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->directives().size(), 5u);  // plus the bare level: six directives
    EXPECT_EQ(filter->default_level(), LevelFilter::Info);
}

TEST(DirectiveText, VariablePairsAreNormalisedAndQuietOnesDropped) {
    struct Case {
        std::string_view variable;
        std::string_view expected_prefix;  // before the level and the quiet targets
    };
    // The rows show that digits, a signed digit and mixed case all come out as lower-case level
    // words, for example 3 as info and +4 as debug. "tauri_updater" stays because only the exact
    // quiet targets and those continued with "::" are dropped. Items without "=" vanish, even
    // "verbose".
    const Case cases[] = {
        {"app=debug,tauri=trace,tauri::window=trace", "app=debug,"},
        {"tauri_updater=debug", "tauri_updater=debug,"},
        {"tauri_plugin_orvex=trace,tauri_plugin_orvex::streams=debug", ""},
        {"webview::net=debug,ws_client=trace", ""},
        {"app=3", "app=info,"},
        {"app=0", "app=off,"},
        {"app=", "app=trace,"},
        {"app=Info", "app=info,"},
        {"app=+4", "app=debug,"},
        {" app=warn , ,noequals, core=TRACE ", "app=warn,core=trace,"},
        {"verbose", ""},
        {"app=loud", "app=loud,"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_for(LevelFilter::Info, c.variable),
                  std::string(c.expected_prefix) + "info," + std::string(kQuietTail) + "info")
            << c.variable;
    }
}

TEST(DirectiveText, LevelTextIsKeptWhenItNamesNoLevel) {
    auto list = parse_env_directives("app=loud,core=debug");
    ASSERT_EQ(list.size(), 2u);
    // The level text is set only for "loud"; "debug" was parsed, so the second pair carries just
    // its level.
    ASSERT_TRUE(list[0].level_text);
    EXPECT_EQ(list[0].level_text->view(), "loud");
    EXPECT_EQ(list[0].to_string(), "app=loud");
    EXPECT_FALSE(list[1].level_text);
    EXPECT_EQ(list[1].level, LevelFilter::Debug);
}

TEST(DirectiveFilter, LongestApplicableTargetDecides) {
    // The directives overlap on purpose: "a" begins "app", which begins "app::core", and "tauri"
    // begins the plugin's target. They are also not given in order of length, so the results
    // depend on the parser's sorting.
    auto filter =
        DirectiveFilter::parse("info,app=debug,app::core=warn,tauri=off,tauri_plugin_orvex=info,a=trace");
    ASSERT_TRUE(filter);
    struct Case {
        std::string_view target;
        Level level;
        bool passes;
    };
    const Case cases[] = {
        {"app", Level::Debug, true},
        {"app", Level::Trace, false},
        {"app::core", Level::Info, false},  // longer app::core=warn wins over app=debug
        {"app::core", Level::Warn, true},
        {"app::core::x", Level::Warn, true},
        {"apple", Level::Debug, true},  // plain prefix: "app" begins "apple"
        {"a", Level::Trace, true},
        {"tauri", Level::Error, false},
        {"tauri_plugin_window", Level::Error, false},  // covered by the shell's off
        {"tauri_plugin_orvex", Level::Info, true},     // longer directive holds it at the level
        {"tauri_plugin_orvex", Level::Debug, false},
        {"other", Level::Info, true},  // bare level
        {"other", Level::Debug, false},
        {"", Level::Info, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter->enabled(c.target, c.level), c.passes) << c.target << " " << level_word(c.level);
    }
    // The maximum comes from "a=trace", although the bare level is only info.
    EXPECT_EQ(filter->max_level(), LevelFilter::Trace);
}

TEST(DirectiveFilter, ShellPluginPairFromVariableEnablesThatPlugin) {
    // "tauri_updater" is longer than "tauri", so its debug beats the shell's off. "tauri_window"
    // has no pair of its own and falls under that off.
    auto filter = build_default_directives(LevelFilter::Info, parse_env_directives("tauri_updater=debug"));
    ASSERT_TRUE(filter);
    EXPECT_TRUE(filter->enabled("tauri_updater", Level::Debug));
    EXPECT_FALSE(filter->enabled("tauri_window", Level::Error));
}

TEST(DirectiveFilter, LevelOffSilencesEverythingButEnabledPairs) {
    // The level is used for the bare level and for the controller plugin alike, so both are off
    // here. The maximum still rises to debug because of the pair.
    auto filter = build_default_directives(LevelFilter::Off, parse_env_directives("app=debug"));
    ASSERT_TRUE(filter);
    EXPECT_TRUE(filter->enabled("app", Level::Debug));
    EXPECT_FALSE(filter->enabled("other", Level::Error));
    EXPECT_FALSE(filter->enabled("tauri_plugin_orvex", Level::Error));
    EXPECT_EQ(filter->max_level(), LevelFilter::Debug);
}

TEST(DirectiveFilter, LaterDirectiveOfSameTargetWins) {
    // There is no bare level in this text, so targets without a directive are off.
    auto filter = DirectiveFilter::parse("app=debug,app=error");
    ASSERT_TRUE(filter);
    EXPECT_FALSE(filter->enabled("app", Level::Warn));
    EXPECT_EQ(filter->default_level(), LevelFilter::Off);
}

TEST(DirectiveFilter, InvalidPiecesFailTheWholeText) {
    // Covers an unknown word, a missing target, and the numbers 6 and -1, which are not accepted
    // as levels. A valid "info" in front does not save the text.
    for (std::string_view text : {"info,app=loud", "=debug", "info,app=6", "app=-1"}) {
        auto filter = DirectiveFilter::parse(text);
        EXPECT_FALSE(filter) << text;
    }
    auto filter = DirectiveFilter::parse("info,app=loud");
    // The message quotes the whole item and then the faulty level.
    EXPECT_EQ(filter.error().render(), "invalid filter directive `app=loud`: unknown level `loud`");
}

TEST(BuildTraceFilter, InvalidPairIsReportedOnceAndAllPairsAreIgnored) {
    std::vector<std::string> lines;
    auto sink = [&](std::string_view line) { lines.emplace_back(line); };
    // The valid pair comes first, which shows that pairs before the bad one are not kept either.
    auto filter = build_trace_filter(LevelFilter::Info, parse_env_directives("core=trace,app=loud"), sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "tracing-tessik: ignoring invalid directives of the log-filter variable NORVANE_LOG: "
              "invalid filter directive `app=loud`: unknown level `loud`\n");
    EXPECT_FALSE(filter.enabled("core", Level::Debug));  // the valid pair went too
    // Info passes through the bare level, since no directive for "core" is left.
    EXPECT_TRUE(filter.enabled("core", Level::Info));
    // These are the four platform targets and the controller plugin, with nothing from the
    // variable.
    EXPECT_EQ(filter.directives().size(), 5u);
}

// Here the whole value must be one level word: a pair, a trailing comma or a digit gives no level,
// although case and surrounding white space do not matter.
TEST(FilterVariable, SingleLevelWordChoosesTheLevel) {
    struct Case {
        std::string_view value;
        std::optional<LevelFilter> level;
    };
    const Case cases[] = {
        {"  DEBUG  ", LevelFilter::Debug},
        {"\u00a0trace\u3000", LevelFilter::Trace},  // Unicode white space is trimmed
        {"Off", LevelFilter::Off},
        {"verbose", std::nullopt},
        {"3", std::nullopt},  // digits are for directives only
        {"app=debug", std::nullopt},
        {"debug,", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(level_from_filter_variable(c.value), c.level) << c.value;
}

TEST(FilterVariable, InvalidUtf8IsTreatedAsUnset) {
    // The byte 0xff never occurs in valid UTF-8. The whole value is discarded, even though the
    // part before that byte would be a good pair. The lambda takes the place of the environment
    // lookup and ignores the name.
    auto env = [](const char*) -> std::optional<std::string> { return std::string("app=debug\xff"); };
    EXPECT_FALSE(read_filter_variable(env));
    auto valid = [](const char*) -> std::optional<std::string> { return std::string("app=debug"); };
    EXPECT_EQ(read_filter_variable(valid), "app=debug");
}

}  // namespace
}  // namespace norvane::trace
