/*
 * Runs small scripts through run_script_in_engine and checks the returned mapping, failure text,
 * interrupted flag and console lines. The engine tests go through run(), which fills in a deadline
 * and unwraps the outcome; failure_of() and result_value() then read it. Scripts report what they
 * saw inside JavaScript by setting members on the configuration they return, so those checks need
 * a successful run first. The tests that stop a script by force end with a plain run, because the
 * thread keeps its engine context and a stopped run must leave it usable. The last test calls
 * parse_script_result directly.
 */
#include "src/enhance/script/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libs/logging/capture.hpp"

namespace norvane::script {
namespace {

using namespace std::chrono_literals;
using values::YamlMapping;
using values::YamlValue;

EngineOutcome run(std::string_view script, std::string_view config = "{}", std::string_view name = "",
                  EngineLimits limits = {}) {
    // Bounds a script that hangs by mistake at 30 seconds. A deadline the test set itself is kept,
    // even one already in the past.
    if (!limits.deadline) limits.deadline = std::chrono::steady_clock::now() + 30s;
    auto outcome = run_script_in_engine(script, config, name, limits);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().render();
    // The fallback outcome holds an empty mapping, which counts as success, so the expectation
    // above is what marks the test as failed when the engine gave no context.
    return outcome ? std::move(*outcome) : EngineOutcome{};
}

// The placeholder makes a comparison with an expected message fail legibly when the script
// unexpectedly succeeded; calling error() on a success would be undefined.
std::string failure_of(const EngineOutcome& o) {
    return o.result ? std::string("<success>") : o.result.error();
}

// The value a script put under `key` of its result.
const YamlValue* result_value(const EngineOutcome& o, std::string_view key) {
    // Null for a failed run, so tests assert o.result before they dereference. Ask for top-level
    // keys in lower case, since the run has already converted them.
    return o.result ? o.result->find(key) : nullptr;
}

TEST(ScriptEngine, ReturnsMainsObjectWithLowerCasedTopLevelKeys) {
    auto o = run("function main(config, name) { config.Added = {Inner: name}; return config; }",
                 R"({"mode":"rule","proxies":[1,2]})", "Work");
    ASSERT_TRUE(o.result) << failure_of(o);
    ASSERT_EQ(o.result->size(), 3u);
    EXPECT_EQ(o.result->key_at(0), YamlValue("mode"));
    // The added member comes after the two from the configuration, at index 2, and its key has
    // lost its capital.
    EXPECT_EQ(o.result->key_at(2), YamlValue("added"));
    // Lower-casing stops at the top level: "Added" became "added", but "Inner" inside it keeps its
    // spelling.
    EXPECT_EQ(*result_value(o, "added")->find("Inner"), YamlValue("Work"));
    EXPECT_TRUE(o.logs.empty());
}

TEST(ScriptEngine, ConsoleMethodsStoreJsonOfTheirFirstArgument) {
    auto o = run(R"(function main(c) {
        console.log("hi");
        console.info({a: 1, b: [true]});
        console.warn();
        console.error("first", "second");
        console.debug(null);
        console.table([1]);
        return c; })");
    ASSERT_TRUE(o.result) << failure_of(o);
    // Objects and arrays are indented by two spaces because console passes 2 to JSON.stringify.
    // warn() without an argument stringifies undefined, which yields undefined again, and the
    // native function turns that into the text "undefined". The "second" given to error is
    // dropped, as the method has one parameter.
    std::vector<ScriptLogLine> expected = {
        {"log", "\"hi\""},     {"info", "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}"},
        {"warn", "undefined"}, {"error", "\"first\""},
        {"debug", "null"},     {"table", "[\n  1\n]"},
    };
    EXPECT_EQ(o.logs, expected);
}

TEST(ScriptEngine, ConsoleIsFrozen) {
    // Strict mode turns the write to the frozen object into an exception, hence the try; in sloppy
    // mode the assignment would be ignored silently. The check is on what console.log still is,
    // not on the error text.
    auto o = run(R"(function main(c) {
        "use strict";
        try { console.log = null; } catch (e) { c.error = String(e); }
        c.same = typeof console.log;
        return c; })");
    ASSERT_TRUE(o.result) << failure_of(o);
    EXPECT_EQ(*result_value(o, "same"), YamlValue("function"));
}

TEST(ScriptEngine, LogFunctionChecksItsArguments) {
    struct Case {
        const char* call;
        const char* thrown;
    };
    const Case cases[] = {
        {"__pallow_log__()", "Missing level argument"},
        {"__pallow_log__('x')", "Missing data argument"},
        {"__pallow_log__('\\uD800', 'x')", "Failed to convert level to string"},
        {"__pallow_log__('x', 'a\\uDC00')", "Failed to convert data to string"},
        {"__pallow_log__({toString() { throw 'own'; }}, 'x')", "own"},
    };
    for (const auto& c : cases) {
        // Presetting nothing would hide a call that fails to throw; 'nothing' makes that case show
        // up as a mismatch.
        std::string script =
            std::string("function main(c) { try { ") + c.call +
            "; c.thrown = 'nothing'; } catch (e) { c.thrown = e; c.kind = typeof e; } return c; }";
        auto o = run(script);
        ASSERT_TRUE(o.result) << c.call << ": " << failure_of(o);
        EXPECT_EQ(*result_value(o, "thrown"), YamlValue(c.thrown)) << c.call;
        // Thrown as plain strings, not error objects.
        EXPECT_EQ(*result_value(o, "kind"), YamlValue("string")) << c.call;
        // The arguments are checked before anything is stored, so a refused call leaves no line
        // behind.
        EXPECT_TRUE(o.logs.empty()) << c.call;
    }
}

TEST(ScriptEngine, LogFunctionTakesAnyLevelAndIgnoresExtraArguments) {
    auto o = run("function main(c) { __pallow_log__(7, {}, 'extra'); return c; }");
    ASSERT_TRUE(o.result) << failure_of(o);
    // Called directly, the native function applies plain string conversion, not JSON, which is why
    // the object becomes "[object Object]".
    EXPECT_EQ(o.logs, (std::vector<ScriptLogLine>{{"7", "[object Object]"}}));
}

TEST(ScriptEngine, ThousandLinesAtMost) {
    auto o = run(R"(function main(c) {
        for (let i = 0; i < 1000; i++) console.log(i);
        try { console.log("one more"); } catch (e) { c.thrown = e; }
        return c; })");
    ASSERT_TRUE(o.result) << failure_of(o);
    EXPECT_EQ(*result_value(o, "thrown"), YamlValue("Maximum number of log outputs exceeded"));
    ASSERT_EQ(o.logs.size(), 1000u);
    EXPECT_EQ(o.logs.back(), (ScriptLogLine{"log", "999"}));
}

TEST(ScriptEngine, OneMebibyteOfOutputAtMost) {
    // Level and text bytes count: 1 + 1048573 leave room for two more bytes.
    auto o = run(R"(function main(c) {
        __pallow_log__("x", "a".repeat(1048573));
        try { __pallow_log__("x", "bb"); } catch (e) { c.thrown = e; }
        __pallow_log__("x", "b");
        try { __pallow_log__("", "c"); } catch (e) { c.again = e; }
        return c; })");
    ASSERT_TRUE(o.result) << failure_of(o);
    EXPECT_EQ(*result_value(o, "thrown"), YamlValue("Maximum output size exceeded"));
    // A refused line adds nothing to the total. After 1048574 bytes, "x" with "bb" would make
    // 1048577 and is turned away; "x" with "b" then reaches exactly 1048576, which is allowed, and
    // one further byte is too many.
    EXPECT_EQ(*result_value(o, "again"), YamlValue("Maximum output size exceeded"));
    ASSERT_EQ(o.logs.size(), 2u);
    EXPECT_EQ(o.logs[1], (ScriptLogLine{"x", "b"}));
}

TEST(ScriptEngine, NameIsEscapedAndLimited) {
    struct Case {
        std::string name;
        bool passes;
    };
    // The 1024-byte limit applies to the escaped name. The 600 quotes are under it as given but
    // over it once escaped, while 512 backslashes at two bytes each land on exactly 1024 and pass.
    // Unescaped, the last name would close the string literal and add a statement.
    const Case cases[] = {
        {std::string(1024, 'n'), true}, {std::string(1025, 'n'), false}, {std::string(600, '\''), false},
        {std::string(512, '\\'), true}, {"it's \\ a\nname\r", true},     {"'); throw 1; ('", true},
    };
    for (const auto& c : cases) {
        auto o = run("function main(c, name) { c.name = name; return c; }", "{}", c.name);
        if (!c.passes) {
            EXPECT_EQ(failure_of(o), "Name parameter too long") << c.name.size();
            continue;
        }
        ASSERT_TRUE(o.result) << c.name << ": " << failure_of(o);
        EXPECT_EQ(*result_value(o, "name"), YamlValue(c.name));
    }
}

TEST(ScriptEngine, FailureMessages) {
    struct Case {
        const char* what;
        std::string script;
        const char* message;
    };
    // Two messages separate two routes. Errors thrown while main runs are caught by the wrapper
    // and become a flagged text that does not parse as an object, like the values 5, null or [1].
    // Code that does not compile never reaches that catch, and promises or other thenables are
    // refused before conversion. A returned string fails even when it holds JSON: its inner quotes
    // are escaped by stringify, so dropping the outer pair leaves {\"a\":1}, which is not JSON.
    const Case cases[] = {
        {"no main", "var x = 1", "Script execution failed"},
        {"syntax error", "function main(c) { return c", "main function should return object"},
        {"main throws", "function main() { throw new Error('boom') }", "Script execution failed"},
        {"undefined", "function main() {}", "Script execution failed"},
        {"null", "function main() { return null }", "Script execution failed"},
        {"number", "function main() { return 5 }", "Script execution failed"},
        {"array", "function main() { return [1] }", "Script execution failed"},
        {"string", "function main() { return '{\"a\":1}' }", "Script execution failed"},
        {"promise", "function main(c) { return Promise.resolve(c) }", "main function should return object"},
        {"async main", "async function main(c) { return c }", "main function should return object"},
        {"thenable", "function main(c) { c.then = function () {}; return c }",
         "main function should return object"},
        {"escapes the wrapper", "} finally { 5 } { function main(c) { return c }",
         "main function should return object"},
        {"cyclic result", "function main(c) { c.self = c; return c }", "Script execution failed"},
        // A helper of the same name as an old wrapper's changes nothing.
        {"own result helper", "function __pallow_result__() { return {} } function main(c) { return 5 }",
         "Script execution failed"},
        {"endless recursion", "function f(n) { return f(n + 1) + 1 } function main(c) { f(0); return c }",
         "Script execution failed"},
    };
    for (const auto& c : cases) {
        auto o = run(c.script, R"({"a":1})");
        EXPECT_EQ(failure_of(o), c.message) << c.what;
        // A script that fails by itself must not look like one stopped by the deadline.
        EXPECT_FALSE(o.interrupted) << c.what;
    }
}

TEST(ScriptEngine, UnreadableResultIsLoggedWithTheProfileName) {
    // Must exist before the run, since the parse error goes to the log and the outcome carries
    // just the short message.
    logging::RecordCapture capture;
    auto o = run("function main() { return 5 }", "{}", "Work");
    EXPECT_EQ(failure_of(o), "Script execution failed");
    bool found = false;
    for (const auto& r : capture.records()) {
        // Leaves the parser's wording in the middle open, so that rewording it does not break this
        // test.
        if (r.level == logging::Level::Error && r.message.starts_with("[Config] Script execution error: ") &&
            r.message.ends_with(". Script name: Work")) {
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST(ScriptEngine, ResultNestingIsLimited) {
    // Counts containers, not loop turns: nested(3) wraps 1 twice into [[1]], and the returned
    // object around it makes three levels.
    auto nested = [](int depth) {
        return "function main(c) { let v = 1; for (let i = 1; i < " + std::to_string(depth) +
               "; i++) v = [v]; c.deep = v; return c; }";
    };
    // The result object itself is the first level.
    EXPECT_TRUE(run(nested(127)).result);
    // The first depth refused: 127 arrays inside the object make 128 levels.
    EXPECT_EQ(failure_of(run(nested(128))), "Script execution failed");
    EXPECT_EQ(failure_of(run(nested(129))), "Script execution failed");
}

TEST(ScriptEngine, ConfigurationArrivesAsAFreshObject) {
    // The comparison is made before sameText is added, so it sees the configuration as parsed. It
    // holds because the text passed in is already compact and parsing keeps member order.
    auto o = run(R"(function main(c) {
        c.sameText = JSON.stringify(c) === globalThis.__pallow_config__;
        c.kind = typeof globalThis.__pallow_config__;
        return c; })",
                 R"({"b":{"x":[1,"two",null]},"a":1.5})");
    ASSERT_TRUE(o.result) << failure_of(o);
    EXPECT_EQ(*result_value(o, "sametext"), YamlValue(true));
    EXPECT_EQ(*result_value(o, "kind"), YamlValue("string"));
    // "b" stays ahead of "a": members are not sorted on the way in or out.
    EXPECT_EQ(o.result->key_at(0), YamlValue("b"));
}

TEST(ScriptEngine, InvalidConfigurationTextCannotBeBound) {
    // The byte 0xFF never occurs in UTF-8, so the engine cannot make a string of the configuration
    // and the script is not evaluated.
    auto o = run("function main(c) { return c }", "{\"a\":\"\xff\"}");
    EXPECT_TRUE(failure_of(o).starts_with("failed to bind config for script: ")) << failure_of(o);
}

TEST(ScriptEngine, RunsDoNotSeeEachOthersGlobals) {
    // Leaves three kinds of trace: a var, a property set on globalThis and a changed built-in
    // prototype. The last would leak if runs shared their standard classes.
    auto first = run(R"(var left = 1; globalThis.also = 2; Object.prototype.polluted = 3;
        function main(c) { return c })");
    ASSERT_TRUE(first.result) << failure_of(first);
    auto second = run(R"(function main(c) {
        c.seen = [typeof left, typeof also, typeof ({}).polluted, typeof console.log];
        return c; })");
    ASSERT_TRUE(second.result) << failure_of(second);
    // console.log is there again because the console is set up anew in each global.
    YamlValue expected(values::YamlSequence{"undefined", "undefined", "undefined", "function"});
    EXPECT_EQ(*result_value(second, "seen"), expected);
}

TEST(ScriptEngine, EndlessLoopIsInterruptedAtTheDeadline) {
    // The thread's engine exists before the clock starts: its one-time start
    // (well over 100 ms on a loaded machine) counts against a run's deadline,
    // and the script would then be stopped before it logged anything.
    ASSERT_TRUE(run("function main(c) { return c }").result);
    EngineLimits limits;
    // Room for the log line before the loop, on a busy machine too.
    limits.deadline = std::chrono::steady_clock::now() + 300ms;
    auto started = std::chrono::steady_clock::now();
    auto o = run("function main(c) { console.log('before'); while (true) {} }", "{}", "", limits);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(o.interrupted);
    EXPECT_FALSE(o.result);
    EXPECT_LT(took, 5s);
    // Lines written before the stop are kept, since the logs are copied out after failed runs too.
    EXPECT_EQ(o.logs.size(), 1u);
    // A script cannot catch the interrupt.
    limits.deadline = std::chrono::steady_clock::now() + 100ms;
    // If the inner catch received the interrupt, the outer loop would start over and the run would
    // not end.
    auto caught = run("function main(c) { for (;;) { try { for (;;) {} } catch (e) {} } }", "{}", "", limits);
    EXPECT_TRUE(caught.interrupted);
    // The thread's engine is fine afterwards.
    EXPECT_TRUE(run("function main(c) { return c }").result);
}

TEST(ScriptEngine, PassedDeadlineStopsBeforeStarting) {
    EngineLimits limits;
    limits.deadline = std::chrono::steady_clock::now() - 1ms;
    // Returns before a global is created, so even this harmless script is not evaluated.
    auto o = run("function main(c) { return c }", "{}", "", limits);
    EXPECT_TRUE(o.interrupted);
}

TEST(ScriptEngine, UnboundedAllocationFailsAtTheHeapLimit) {
    EngineLimits limits;
    limits.heap_bytes = 64 * 1024 * 1024;
    // The scripts fill memory in different shapes: many small objects, large number arrays, long
    // strings, one growing array and raw buffers. Watching a single kind of allocation would not
    // cover them all.
    const char* scripts[] = {
        "function main(c) { const a = []; for (;;) a.push({n: a.length, s: 'x' + a.length}); }",
        "function main(c) { const a = []; for (;;) a.push(new Array(100000).fill(1.5)); }",
        "function main(c) { const a = []; for (let i = 0;; i++) a.push('y'.repeat(1 << 20) + i); }",
        "function main(c) { const a = []; for (;;) a.push(1); }",
        "function main(c) { const a = []; for (;;) a.push(new ArrayBuffer(1 << 20)); }",
    };
    for (const char* script : scripts) {
        auto started = std::chrono::steady_clock::now();
        auto o = run(script, "{}", "", limits);
        // With a 64 MiB limit the collector's own cap is 64 / 4 * 5 + 32 = 112 MiB, which leaves
        // room for the memory watch to act first and give this message.
        EXPECT_EQ(failure_of(o), "Script exceeded the memory limit of 64 MiB") << script;
        EXPECT_FALSE(o.interrupted) << script;
        // The limit ends it soon, within a bound a loaded machine meets too.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << script;
    }
    // Succeeds only if the previous run's garbage and its small limit do not carry over into this
    // one.
    EXPECT_TRUE(run("function main(c) { c.after = new Array(1000).fill(0).length; return c }").result);
}

TEST(ParseScriptResult, AcceptsOneObjectWithOptionalQuotes) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Quotes are dropped only as a matching pair, so '{}" fails, and "" leaves empty text, which
    // is no object. The ideographic space U+3000 is trimmed like ASCII white space. A repeated key
    // is refused instead of letting one value win.
    const Case cases[] = {
        {"{\"a\":1}", true},
        {" \n{\"a\":1}\t ", true},
        {"'{\"a\":1}'", true},
        {"\"{\"a\":1}\"", true},
        {"\u3000{}\u3000", true},
        {"", false},
        {"\"\"", false},
        {"[1]", false},
        {"5", false},
        {"{\"a\":1} x", false},
        {"{\"a\":1,\"a\":2}", false},
        {"__error_flag__ Error: x", false},
        {"'{}\"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_script_result(c.text).has_value(), c.ok) << c.text;
    }
    auto m = parse_script_result(R"({"B":1,"a":{"C":2}})");
    ASSERT_TRUE(m);
    // Parsing alone keeps the capital; lower-casing is a later step of the run.
    EXPECT_EQ(m->key_at(0), YamlValue("B"));
}

}  // namespace
}  // namespace norvane::script
