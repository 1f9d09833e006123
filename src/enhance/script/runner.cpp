#include "src/enhance/script/runner.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>

#include "src/enhance/default_script.hpp"
#include "src/enhance/json_text.hpp"
#include "src/enhance/merge.hpp"
#include "src/enhance/plain_keys.hpp"

namespace norvane::script {

namespace {

struct JobResult {
    std::optional<Result<EngineOutcome>> outcome;
    std::string panic;  // when the run ended without an outcome
};

using JobChannel = runtime::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                        std::shared_ptr<JobResult>)>;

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

    // The run goes to the blocking pool and reports back through a channel,
    // so that giving up on it never waits for the pool thread: the deadline
    // interrupts the run, and should the run still not come back (stuck where
    // the engine cannot interrupt it) the wait ends a little later anyway.
    auto job = std::make_shared<JobChannel>(co_await runtime::asio::this_coro::executor, 1);
    runtime::asio::post(
        runtime::global().blocking_executor(),
        [job, script = std::move(script), json = std::move(json), name = std::move(name), engine_limits]() {
            auto done = std::make_shared<JobResult>();
            try {
                done->outcome = run_script_in_engine(script, json, name, engine_limits);
            } catch (const std::exception& e) {
                done->panic = e.what();
            } catch (...) {
                done->panic = "unknown failure";
            }
            job->try_send(boost::system::error_code(), std::move(done));
        });
    auto waited = co_await runtime::with_timeout(job->async_receive(runtime::asio::use_awaitable),
                                                 limits.run_time + limits.stop_grace);
    if (!waited) co_return failed(std::move(config), {}, std::move(timed_out));
    std::shared_ptr<JobResult> done = std::move(*waited);
    if (!done->outcome) co_return failed(std::move(config), {}, "script task panicked: " + done->panic);
    Result<EngineOutcome>& engine = *done->outcome;
    if (!engine) co_return failed(std::move(config), {}, "script task panicked: " + engine.error().render());
    if (engine->interrupted) co_return failed(std::move(config), {}, std::move(timed_out));
    if (!engine->result) {
        co_return failed(std::move(config), std::move(engine->logs), std::move(engine->result.error()));
    }
    // A "<<" member is a merge key to the core once written: what it lends
    // is resolved here, before the keys are lower-cased and compared.
    values::YamlMapping result = std::move(*engine->result);
    // A script's members are named by text: no key of its result is a
    // sequence or a mapping.
    std::size_t dropped = enhance::normalize_keys(result).merge_keys;
    result = enhance::lowercase_keys(std::move(result));
    std::vector<std::string> keys = changed_keys(config, result);
    co_return ScriptRunOutcome{std::move(result), std::move(keys), std::move(engine->logs), dropped};
}

}  // namespace norvane::script
