/*
 * Runs scripts through run_enhance_script on a real runtime and checks the configuration, changed
 * keys and log lines that come back. The runtime is registered during static initialisation,
 * before a test body asks for runtime::global(). Most tests call run(), which blocks the test
 * thread until the outcome arrives. Two tests spawn the coroutine themselves and keep a future,
 * because they need the test thread while runs are still pending. The tests share one blocking
 * pool, so a test that occupies its threads has to release them before it ends.
 */
#include "src/enhance/script/runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "libs/values/yaml.hpp"
#include "src/enhance/default_script.hpp"

namespace norvane::script {
namespace {

using namespace std::chrono_literals;
using values::YamlMapping;
using values::YamlValue;

// Eight blocking threads, so that eight scripts can run at once.
const bool kRuntimeRegistered = [] {
    // The initialiser is run for its side effect; the bool only gives the registration a
    // namespace-scope variable to hang on.
    return runtime::register_runtime(std::make_shared<runtime::Runtime>(runtime::RuntimeSettings{2, 8}))
        .has_value();
}();

// EXPECT does not stop the caller, so a text that fails to parse or is no mapping records a
// failure and the test goes on with an empty mapping.
YamlMapping yaml(std::string_view text) {
    auto v = values::parse_yaml_value(text);
    EXPECT_TRUE(v && v->is_mapping()) << text;
    return v && v->is_mapping() ? std::move(v->as_mapping()) : YamlMapping();
}

// Holds the calling thread until the outcome is there, so it cannot serve a test that needs
// several runs in flight.
ScriptRunOutcome run(YamlMapping config, std::string script, std::string name = "",
                     ScriptRunLimits limits = {}) {
    return runtime::global().block_on(
        run_enhance_script(std::move(config), std::move(script), std::move(name), limits));
}

// Keeps iteration order, so comparing with a vector also checks where each key stands. A key that
// is not a string shows as "?".
std::vector<std::string> keys_of(const YamlMapping& m) {
    std::vector<std::string> keys;
    for (const auto& e : m) keys.push_back(e.key.is_string() ? e.key.as_string() : "?");
    return keys;
}

// With the built-in text passed byte for byte, changed_keys stays empty although "Mixed-Port"
// comes back as "mixed-port". The CRLF test below runs the same code and does get that key listed.
TEST(ScriptRunner, DefaultScriptOnlyLowerCasesKeys) {
    auto out = run(yaml("Mixed-Port: 7890\nmode: rule\n"), std::string(enhance::kDefaultScriptText));
    EXPECT_EQ(keys_of(out.config), (std::vector<std::string>{"mixed-port", "mode"}));
    EXPECT_TRUE(out.changed_keys.empty());
    EXPECT_TRUE(out.logs.empty());
}

TEST(ScriptRunner, DefaultScriptWithOtherLineEndsRunsInTheEngine) {
    // A '\r' before each '\n' makes the text differ from kDefaultScriptText while it remains the
    // same JavaScript.
    std::string crlf;
    for (char c : enhance::kDefaultScriptText) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    auto out = run(yaml("Mixed-Port: 7890\nmode: rule\n"), crlf);
    EXPECT_EQ(keys_of(out.config), (std::vector<std::string>{"mixed-port", "mode"}));
    // The engine saw the lower-cased copy: "mixed-port" is new against the
    // configuration as handed in.
    EXPECT_EQ(out.changed_keys, (std::vector<std::string>{"mixed-port"}));
    EXPECT_TRUE(out.logs.empty());
}

// Values are compared, not assignments: ipv6 is set to the false it already had and rules to a new
// but equal array, so neither is listed. mode goes from rule to global and NewKey is new, which
// leaves mode and newkey; the deleted port is absent.
TEST(ScriptRunner, ChangedKeysListAddedAndChangedButNotRemovedKeys) {
    auto out = run(yaml("mode: rule\nport: 7890\nipv6: false\nrules: [a]\n"),
                   "function main(c) { c.NewKey = 1; c.mode = 'global'; delete c.port; c.ipv6 = false; "
                   "c.rules = ['a']; return c; }");
    EXPECT_EQ(keys_of(out.config), (std::vector<std::string>{"mode", "ipv6", "rules", "newkey"}));
    EXPECT_EQ(out.changed_keys, (std::vector<std::string>{"mode", "newkey"}));
    EXPECT_TRUE(out.logs.empty());
}

// Written out, a "<<" member is a merge key to the core: what it lends counts
// as the script's own keys, and one that merges nothing is dropped.
TEST(ScriptRunner, MergeKeysOfTheResultAreResolved) {
    // A key already present beats a lent one, so mode stays "rule" and only Secret comes in,
    // lower-cased. In the list under dns the earlier mapping wins: listen is ':53', and ':54' is
    // ignored while ipv6 still arrives. The 5 under hosts is nothing to merge, so that key is
    // dropped and counted, leaving an empty mapping.
    auto out = run(yaml("mode: rule\ndns: {enable: true}\n"),
                   "function main(c) { c['<<'] = {mode: 'global', Secret: 's'}; "
                   "c.dns['<<'] = [{listen: ':53'}, {listen: ':54', ipv6: true}]; c.hosts = {'<<': 5}; "
                   "return c; }");
    EXPECT_EQ(out.config, yaml("mode: rule\ndns: {enable: true, listen: ':53', ipv6: true}\nhosts: {}\n"
                               "secret: s\n"));
    // mode is missing here because the lent 'global' never replaced "rule".
    EXPECT_EQ(out.changed_keys, (std::vector<std::string>{"dns", "hosts", "secret"}));
    EXPECT_EQ(out.dropped_merge_keys, 1u);
    EXPECT_TRUE(out.logs.empty());
}

TEST(ScriptRunner, ScriptGetsTheProfileName) {
    auto out = run(yaml("a: 1\n"), "function main(c, name) { c.who = name; return c; }", "Home");
    EXPECT_EQ(*out.config.find("who"), YamlValue("Home"));
}

TEST(ScriptRunner, FailuresKeepTheConfigurationAndEndWithAnExceptionLine) {
    // The capital in "Mode" shows that a failed run returns the configuration as handed in and not
    // the lower-cased copy given to the script.
    const std::string_view input = "Mode: rule\nproxies: []\n";
    struct Case {
        const char* what;
        std::string script;
        std::vector<enhance::ScriptLogLine> logs;
    };
    // Lines logged before a throw stay in front of the exception line, and console strings appear
    // in JSON form, quotes included. A promise does not count as an object result even when it
    // would resolve to one, and a syntax error ends with that same message.
    const Case cases[] = {
        {"throws after logging",
         "function main(c) { console.log('one'); console.warn('two'); throw new Error('x'); }",
         {{"log", "\"one\""}, {"warn", "\"two\""}, {"exception", "Script execution failed"}}},
        {"promise",
         "function main(c) { return Promise.resolve(c); }",
         {{"exception", "main function should return object"}}},
        {"syntax error", "function main(c) {", {{"exception", "main function should return object"}}},
    };
    for (const auto& c : cases) {
        auto out = run(yaml(input), c.script);
        EXPECT_EQ(out.config, yaml(input)) << c.what;
        EXPECT_EQ(keys_of(out.config).front(), "Mode") << c.what;
        EXPECT_TRUE(out.changed_keys.empty()) << c.what;
        EXPECT_EQ(out.logs, c.logs) << c.what;
    }
}

TEST(ScriptRunner, ChecksBeforeTheRunStartNoEngine) {
    ScriptRunLimits small;
    // The value alone has 32 characters, so the JSON text is over 16 bytes whatever surrounds it.
    small.max_config_bytes = 16;
    auto big =
        run(yaml("name: a text longer than sixteen bytes\n"), "function main(c) { return c; }", "", small);
    EXPECT_EQ(big.logs, (std::vector<enhance::ScriptLogLine>{
                            {"exception", "Configuration size exceeds maximum allowed size"}}));

    // JSON member names must be strings, so the sequence used as a key one level down makes this
    // configuration impossible to hand over as JSON.
    YamlMapping odd;
    odd.insert(YamlValue("nested"), YamlValue(yaml("? [1, 2]\n: x\n")));
    auto unwritable = run(odd, "function main(c) { return c; }");
    EXPECT_EQ(unwritable.logs, (std::vector<enhance::ScriptLogLine>{{"exception", "key must be a string"}}));
    EXPECT_EQ(unwritable.config, odd);
}

TEST(ScriptRunner, RunPastTheLimitIsStoppedAndReportsNoConsoleLines) {
    // The loop never ends by itself, so the run only comes back if the engine is interrupted.
    ScriptRunLimits limits;
    limits.run_time = 150ms;
    auto started = std::chrono::steady_clock::now();
    auto out = run(yaml("a: 1\n"), "function main(c) { console.log('before'); for (;;) {} }", "", limits);
    // The bound leaves room for the 150ms limit plus the default one second of stop_grace.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(out.logs,
              (std::vector<enhance::ScriptLogLine>{{"exception", "script execution timed out after 150ms"}}));
    EXPECT_EQ(out.config, yaml("a: 1\n"));
    // The pool thread is free again: the next run works.
    EXPECT_TRUE(run(yaml("a: 1\n"), "function main(c) { return c; }").logs.empty());
}

TEST(ScriptRunner, WaitEndsEvenWhenThePoolCannotStartTheRun) {
    // Every blocking thread is held until the runner has given up.
    auto& rt = runtime::global();
    // One shared future lets a single set_value() release all the waiting pool threads.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // As many waits are posted as there are blocking threads, so a run queued behind them cannot
    // start.
    for (unsigned i = 0; i < rt.settings().blocking_threads; ++i) {
        boost::asio::post(rt.blocking_executor(), [released] { released.wait(); });
    }
    ScriptRunLimits limits;
    limits.run_time = 100ms;
    limits.stop_grace = 100ms;
    auto pending = boost::asio::co_spawn(
        rt.task_executor(), run_enhance_script(yaml("a: 1\n"), "function main(c) { return c; }", "", limits),
        boost::asio::use_future);
    // The result is stored and the threads are released before the ASSERT, so the pool is freed
    // whether or not the run came back. The message checked below names run_time, 100ms, and not
    // the sum with stop_grace.
    bool returned = pending.wait_for(5s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(returned);
    EXPECT_EQ(pending.get().logs,
              (std::vector<enhance::ScriptLogLine>{{"exception", "script execution timed out after 100ms"}}));
}

TEST(ScriptRunner, TimeOutMessageStatesTheLimit) {
    EXPECT_EQ(describe_run_time(5s), "5s");
    EXPECT_EQ(describe_run_time(250ms), "250ms");
}

TEST(ScriptRunner, EightScriptsRunAtOnceOnThePool) {
    auto& rt = runtime::global();
    std::vector<std::future<ScriptRunOutcome>> futures;
    // Eight runs match the eight blocking threads, so none has to queue for a thread.
    for (int i = 0; i < 8; ++i) {
        // Each script keeps its thread busy for a while and leaves a global
        // behind that no other run may see.
        std::string script =
            "var mine = " + std::to_string(i) +
            "; function main(c, name) { let s = 0; for (let k = 0; k < 2e6; k++) s += k % 7;"
            " c.who = name; c.mine = mine; c.others = typeof other; globalThis.other = 1; return c; }";
        futures.push_back(boost::asio::co_spawn(
            rt.task_executor(), run_enhance_script(yaml("a: 1\n"), script, "p" + std::to_string(i)),
            boost::asio::use_future));
    }
    // Futures are read in the order of spawning, so index i belongs to the run with name "p" + i
    // and mine == i. Each script evaluates typeof other before setting that global itself, so
    // anything but "undefined" would have leaked from another run.
    for (int i = 0; i < 8; ++i) {
        auto out = futures[i].get();
        // The streamed text is evaluated only when the assertion fails, so back() is not called on
        // an empty log.
        ASSERT_TRUE(out.logs.empty()) << out.logs.back().text;
        EXPECT_EQ(*out.config.find("who"), YamlValue("p" + std::to_string(i)));
        EXPECT_EQ(*out.config.find("mine"), YamlValue(i));
        EXPECT_EQ(*out.config.find("others"), YamlValue("undefined"));
    }
}

}  // namespace
}  // namespace norvane::script
