#include "src/enhance/script/runner.hpp"

#include <fmt/format.h>

#include <exception>

#include "src/enhance/default_script.hpp"
#include "src/enhance/json_text.hpp"
#include "src/enhance/merge.hpp"

namespace norvane::script {

namespace {

ScriptRunOutcome failed(values::YamlMapping config, std::vector<ScriptLogLine> logs, std::string message) {
    logs.push_back(ScriptLogLine{"exception", std::move(message)});
    return ScriptRunOutcome{std::move(config), {}, std::move(logs)};
}

std::vector<std::string> changed_keys(const values::YamlMapping& before, const values::YamlMapping& after) {
    std::vector<std::string> keys;
    for (const auto& entry : after) {
        const std::string* text = enhance::key_text(entry.key);
        if (text == nullptr) continue;
        const values::YamlValue* old = before.find(*text);
        if (old == nullptr || !(*old == entry.value))
            keys.push_back(enhance::to_ascii_lowercase_key(*text).as_string());
    }
    return keys;
}

}  // namespace

std::string describe_run_time(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

runtime::Task<ScriptRunOutcome> run_enhance_script(values::YamlMapping config, std::string script,
                                                   std::string name, ScriptRunLimits limits) {
    if (script == enhance::kDefaultScriptText) {
        co_return ScriptRunOutcome{enhance::lowercase_keys(std::move(config)), {}, {}};
    }
    std::string json;
    if (auto written = enhance::write_mapping_json(json, enhance::lowercase_keys_cloned(config)); !written) {
        co_return failed(std::move(config), {}, written.error().render());
    }
    if (json.size() > limits.max_config_bytes) {
        co_return failed(std::move(config), {}, "Configuration size exceeds maximum allowed size");
    }

    EngineLimits engine_limits;
    engine_limits.deadline = std::chrono::steady_clock::now() + limits.run_time;
    engine_limits.heap_bytes = limits.heap_bytes;
    std::string timed_out = "script execution timed out after " + describe_run_time(limits.run_time);

    std::optional<std::expected<Result<EngineOutcome>, runtime::TimedOut>> waited;
    std::string panic;
    try {
        waited = co_await runtime::with_timeout(
            runtime::run_blocking(
                [script = std::move(script), json = std::move(json), name = std::move(name),
                 engine_limits]() { return run_script_in_engine(script, json, name, engine_limits); }),
            limits.run_time + limits.stop_grace);
    } catch (const std::exception& e) {
        panic = e.what();
    } catch (...) {
        panic = "unknown failure";
    }
    if (!waited) co_return failed(std::move(config), {}, "script task panicked: " + panic);
    if (!*waited) co_return failed(std::move(config), {}, std::move(timed_out));
    Result<EngineOutcome>& engine = **waited;
    if (!engine) co_return failed(std::move(config), {}, "script task panicked: " + engine.error().render());
    if (engine->interrupted) co_return failed(std::move(config), {}, std::move(timed_out));
    if (!engine->result) {
        co_return failed(std::move(config), std::move(engine->logs), std::move(engine->result.error()));
    }
    std::vector<std::string> keys = changed_keys(config, *engine->result);
    co_return ScriptRunOutcome{std::move(*engine->result), std::move(keys), std::move(engine->logs)};
}

}  // namespace norvane::script
