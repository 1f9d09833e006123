#include "src/enhance/script/engine.hpp"

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/String.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "libs/codec/utf8.hpp"
#include "libs/logging/log.hpp"
#include "src/enhance/merge.hpp"
#include "src/enhance/script/js_thread.hpp"

namespace norvane::script {

namespace detail {

// What one run shares with its native functions: the console lines (the
// list and the byte count each under their own lock).
struct RunState {
    std::mutex lines_mutex;
    std::vector<ScriptLogLine> lines;
    std::mutex bytes_mutex;
    std::size_t bytes = 0;

    std::vector<ScriptLogLine> copy_lines() {
        std::lock_guard lock(lines_mutex);
        return lines;
    }
};

}  // namespace detail

namespace {

using detail::RunState;
using detail::ThreadEngine;

constexpr std::string_view kConsoleSetup =
    "var console = Object.freeze({\n"
    "        log(data){__pallow_log__(\"log\",JSON.stringify(data, null, 2))},\n"
    "        info(data){__pallow_log__(\"info\",JSON.stringify(data, null, 2))},\n"
    "        error(data){__pallow_log__(\"error\",JSON.stringify(data, null, 2))},\n"
    "        debug(data){__pallow_log__(\"debug\",JSON.stringify(data, null, 2))},\n"
    "        warn(data){__pallow_log__(\"warn\",JSON.stringify(data, null, 2))},\n"
    "        table(data){__pallow_log__(\"table\",JSON.stringify(data, null, 2))},\n"
    "      });";

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

enum class Conversion { Ok, Threw, UnpairedSurrogate };

// The string's text as UTF-8; a string holding an unpaired surrogate has none.
Conversion string_to_utf8(JSContext* cx, JSString* str, std::string& out) {
    JS::RootedString rooted(cx, str);
    if (JS_EnsureLinearString(cx, rooted) == nullptr) return Conversion::Threw;
    JS::AutoCheckCannotGC nogc;
    std::size_t len = 0;
    out.clear();
    if (JS::StringHasLatin1Chars(rooted)) {
        const JS::Latin1Char* p = JS_GetLatin1StringCharsAndLength(cx, nogc, rooted, &len);
        out.reserve(len);
        for (std::size_t i = 0; i < len; ++i) codec::append_utf8(out, p[i]);
        return Conversion::Ok;
    }
    const char16_t* p = JS_GetTwoByteStringCharsAndLength(cx, nogc, rooted, &len);
    out.reserve(len);
    for (std::size_t i = 0; i < len; ++i) {
        char32_t c = p[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= len || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF) return Conversion::UnpairedSurrogate;
            c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return Conversion::UnpairedSurrogate;
        }
        codec::append_utf8(out, c);
    }
    return Conversion::Ok;
}

// ToString of the value, then UTF-8.
Conversion value_to_utf8(JSContext* cx, JS::HandleValue v, std::string& out) {
    JSString* s = JS::ToString(cx, v);
    if (s == nullptr) return Conversion::Threw;
    return string_to_utf8(cx, s, out);
}

// Takes the pending exception and gives its string form.
std::string take_exception_text(JSContext* cx) {
    JS::RootedValue exc(cx);
    if (!JS_GetPendingException(cx, &exc)) {
        JS_ClearPendingException(cx);
        return "uncatchable error";
    }
    JS_ClearPendingException(cx);
    std::string text;
    Conversion c = value_to_utf8(cx, exc, text);
    JS_ClearPendingException(cx);
    if (c != Conversion::Ok) return "error without a readable description";
    return text;
}

bool throw_text(JSContext* cx, const char* text) {
    JS::RootedString s(cx, JS_NewStringCopyZ(cx, text));
    if (!s) return false;
    JS::RootedValue v(cx, JS::StringValue(s));
    JS_SetPendingException(cx, v);
    return false;
}

RunState* current_run(JSContext* cx) {
    auto* engine = static_cast<ThreadEngine*>(JS_GetContextPrivate(cx));
    return engine != nullptr ? engine->run : nullptr;
}

// __pallow_log__(level, data): stores one console line within the run's limits.
bool native_log(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    RunState* run = current_run(cx);
    if (run == nullptr) return throw_text(cx, "No script run in progress");
    if (args.length() < 1) return throw_text(cx, "Missing level argument");
    std::string level;
    switch (value_to_utf8(cx, args[0], level)) {
        case Conversion::Threw:
            return false;
        case Conversion::UnpairedSurrogate:
            return throw_text(cx, "Failed to convert level to string");
        case Conversion::Ok:
            break;
    }
    if (args.length() < 2) return throw_text(cx, "Missing data argument");
    std::string text;
    switch (value_to_utf8(cx, args[1], text)) {
        case Conversion::Threw:
            return false;
        case Conversion::UnpairedSurrogate:
            return throw_text(cx, "Failed to convert data to string");
        case Conversion::Ok:
            break;
    }
    {
        std::lock_guard lock(run->lines_mutex);
        if (run->lines.size() >= kMaxLogLines)
            return throw_text(cx, "Maximum number of log outputs exceeded");
    }
    {
        std::lock_guard lock(run->bytes_mutex);
        std::size_t total = run->bytes + level.size() + text.size();
        if (total > kMaxLogBytes) return throw_text(cx, "Maximum output size exceeded");
        run->bytes = total;
    }
    {
        std::lock_guard lock(run->lines_mutex);
        run->lines.push_back(ScriptLogLine{std::move(level), std::move(text)});
    }
    args.rval().setUndefined();
    return true;
}

// True for a promise or any other object with a callable "then": main must
// return the configuration itself.
bool is_thenable(JSContext* cx, JS::HandleValue value, bool& thenable) {
    thenable = false;
    if (!value.isObject()) return true;
    JS::RootedObject obj(cx, &value.toObject());
    JS::RootedValue then(cx);
    if (!JS_GetProperty(cx, obj, "then", &then)) return false;
    thenable = then.isObject() && JS::IsCallable(&then.toObject());
    return true;
}

bool append_json_text(const char16_t* buf, std::uint32_t len, void* data) {
    static_cast<std::u16string*>(data)->append(buf, len);
    return true;
}

bool evaluate(JSContext* cx, std::string_view code, JS::MutableHandleValue rval) {
    JS::CompileOptions options(cx);
    options.setFileAndLine("script", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return false;
    return JS::Evaluate(cx, options, source, rval);
}

// The script, then main's call as the block's last statement: its value is
// the completion value of the whole evaluation, held by us and out of the
// script's reach (no name of ours that a script could declare or replace).
std::string build_code(std::string_view script, std::string_view escaped_name) {
    std::string code;
    code.reserve(script.size() + escaped_name.size() + 200);
    code += "try{\n        ";
    code += script;
    code += ";\n        main(JSON.parse(globalThis.__pallow_config__),'";
    code += escaped_name;
    code += "')\n      } catch(err) {\n        `__error_flag__ ${err.toString()}`\n      }";
    return code;
}

using Mapping = std::expected<values::YamlMapping, std::string>;

// Steps of one run inside the fresh global; the failure texts are the
// messages a script author sees in the item's log.
Mapping run_in_global(JSContext* cx, ThreadEngine& engine, std::string_view script,
                      std::string_view config_json, std::string_view name, bool& no_context) {
    JS::RealmOptions options;
    JS::RootedObject global(cx,
                            JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) {
        no_context = true;
        return std::unexpected(take_exception_text(cx));
    }
    JSAutoRealm realm(cx, global);
    // The memory watch looks at this global's zone while the run lasts.
    struct Watched {
        ThreadEngine& engine;
        ~Watched() { engine.global = nullptr; }
    } watched{engine};
    engine.global = &global;
    if (!JS::InitRealmStandardClasses(cx)) {
        no_context = true;
        return std::unexpected(take_exception_text(cx));
    }
    if (!JS_DefineFunction(cx, global, "__pallow_log__", native_log, 2, 0)) JS_ClearPendingException(cx);
    {
        JS::RootedValue ignored(cx);
        if (!evaluate(cx, kConsoleSetup, &ignored)) JS_ClearPendingException(cx);
    }
    {
        JS::RootedString text(
            cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(config_json.data(), config_json.size())));
        if (!text || !JS_DefineProperty(cx, global, "__pallow_config__", text, JSPROP_ENUMERATE)) {
            return std::unexpected("failed to bind config for script: " + take_exception_text(cx));
        }
    }
    std::string escaped = escape_script_name(name);
    if (escaped.size() > kMaxNameBytes) return std::unexpected("Name parameter too long");

    JS::RootedValue result(cx);
    bool ok = evaluate(cx, build_code(script, escaped), &result);
    if (!ok) {
        JS_ClearPendingException(cx);
        return std::unexpected("main function should return object");
    }
    bool thenable = false;
    if (!is_thenable(cx, result, thenable)) {
        JS_ClearPendingException(cx);
        return std::unexpected("main function should return object");
    }
    if (thenable) return std::unexpected("main function should return object");
    // The JSON text of main's value; a value without one (undefined, a
    // function) is the empty text, which then fails to parse.
    std::u16string json;
    JS::RootedObject no_replacer(cx);
    JS::RootedValue no_space(cx);
    std::string text;
    if (!JS_Stringify(cx, &result, no_replacer, no_space, append_json_text, &json)) {
        // A value that cannot be written (a cycle) fails like a main that throws.
        text = "__error_flag__ " + take_exception_text(cx);
    } else {
        JS::RootedString json_string(cx, JS_NewUCStringCopyN(cx, json.data(), json.size()));
        if (!json_string) {
            return std::unexpected("Failed to convert JS result to string: " + take_exception_text(cx));
        }
        switch (string_to_utf8(cx, json_string, text)) {
            case Conversion::Threw:
                return std::unexpected("Failed to convert JS result to string: " + take_exception_text(cx));
            case Conversion::UnpairedSurrogate:
                return std::unexpected("Failed to convert JS string to std string");
            case Conversion::Ok:
                break;
        }
    }
    if (text.size() > kMaxResultBytes) return std::unexpected("Script result exceeds maximum allowed size");
    auto mapping = parse_script_result(text);
    if (!mapping) {
        NV_LOG_ERROR(Config, "Script execution error: {}. Script name: {}", mapping.error().render(), name);
        return std::unexpected("Script execution failed");
    }
    return enhance::lowercase_keys(std::move(*mapping));
}

}  // namespace

Result<EngineOutcome> run_script_in_engine(std::string_view script, std::string_view config_json,
                                           std::string_view name, const EngineLimits& limits) {
    auto engine_or = detail::thread_engine();
    if (!engine_or) return fail(std::move(engine_or.error()));
    ThreadEngine& engine = **engine_or;
    JSContext* cx = engine.cx;

    EngineOutcome outcome;
    if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline) {
        outcome.result = std::unexpected("the script run passed its deadline before it started");
        outcome.interrupted = true;
        return outcome;
    }

    RunState run;
    engine.run = &run;
    engine.stop.store(false, std::memory_order_release);
    engine.memory_limit = limits.heap_bytes;
    engine.memory_exceeded = false;
    engine.malloc_baseline = detail::process_resident_bytes();
    engine.last_memory_check = std::chrono::steady_clock::now();
    // A hard cap on the garbage-collected heap with room above the limit, so
    // that the memory watch (which also counts malloc'd memory) speaks first.
    std::size_t gc_cap = limits.heap_bytes / 4 * 5 + 32 * 1024 * 1024;
    JS_SetGCParameter(cx, JSGC_MAX_BYTES,
                      static_cast<std::uint32_t>(std::min<std::size_t>(gc_cap, 0xFFFFFFFFu)));
    bool no_context = false;
    {
        detail::RunWatch watch(engine, limits.deadline);
        outcome.result = run_in_global(cx, engine, script, config_json, name, no_context);
    }
    // A failure after the watch stopped the run came from that stop.
    if (!outcome.result && engine.stop.load(std::memory_order_acquire)) {
        outcome.interrupted = true;
    } else if (!outcome.result && engine.memory_exceeded) {
        outcome.result = std::unexpected(
            fmt::format("Script exceeded the memory limit of {} MiB", limits.heap_bytes / (1024 * 1024)));
    }
    outcome.logs = run.copy_lines();
    engine.run = nullptr;
    // The run's global is garbage now; collect it so that a thread's heap
    // holds nothing between runs.
    JS_GC(cx);
    if (no_context) return fail("the JavaScript engine could not set up a global: " + outcome.result.error());
    return outcome;
}

}  // namespace norvane::script
