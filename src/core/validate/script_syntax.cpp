/*
 * Evaluates a script's top-level code once in a new global on the calling thread's engine and
 * reports the first failure as text. check_script_syntax resets the engine state that earlier work
 * on the thread may have left, starts the watch, sets up the standard classes and the console, and
 * then evaluates the script. A failed step is turned into text by exception_text, which also
 * leaves the context without a pending exception. The stop and memory flags are read last, to tell
 * a timeout or a memory stop from an ordinary script error.
 */
#include "src/core/validate/script_syntax.hpp"

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/String.h>

#include <memory>

#include "src/enhance/script/engine.hpp"
#include "src/enhance/script/js_thread.hpp"

namespace norvane::validate {

namespace {

using script::detail::ThreadEngine;

const JSClass kCheckGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

bool evaluate(JSContext* cx, std::string_view code) {
    JS::CompileOptions options(cx);
    options.setFileAndLine("script", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    // Borrowed means the engine neither copies nor frees the buffer, so `code` must stay alive
    // until Evaluate returns.
    if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return false;
    JS::RootedValue ignored(cx);
    return JS::Evaluate(cx, options, source, &ignored);
}

// The pending exception's string form ("SyntaxError: ..."), UTF-8.
std::string exception_text(JSContext* cx) {
    JS::RootedValue exc(cx);
    // A failure with no pending exception is one that script code cannot catch, such as an
    // interrupted evaluation.
    if (!JS_GetPendingException(cx, &exc)) {
        JS_ClearPendingException(cx);
        return "uncatchable error";
    }
    // Cleared before the conversion, because ToString can run the script's own toString, which may
    // throw in turn.
    JS_ClearPendingException(cx);
    JS::RootedString str(cx, JS::ToString(cx, exc));
    if (!str) {
        JS_ClearPendingException(cx);
        return "error without a readable description";
    }
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, str);
    if (!utf8) {
        JS_ClearPendingException(cx);
        return "error without a readable description";
    }
    return std::string(utf8.get());
}

}  // namespace

ScriptSyntaxResult check_script_syntax(std::string_view script,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    ScriptSyntaxResult result;
    auto engine_or = script::detail::thread_engine();
    if (!engine_or) {
        result.error = engine_or.error().render();
        return result;
    }
    ThreadEngine& engine = **engine_or;
    JSContext* cx = engine.cx;
    engine.run = nullptr;
    // A stop left over from an earlier run would make an ordinary error here count as a timeout.
    engine.stop.store(false, std::memory_order_release);
    engine.memory_limit = script::kDefaultHeapBytes;
    engine.memory_exceeded = false;
    engine.malloc_baseline = script::detail::process_resident_bytes();
    engine.last_memory_check = std::chrono::steady_clock::now();
    {
        script::detail::RunWatch watch(engine, deadline);
        JS::RealmOptions options;
        JS::RootedObject global(
            cx, JS_NewGlobalObject(cx, &kCheckGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
        if (!global) {
            result.error = exception_text(cx);
        } else {
            JSAutoRealm realm(cx, global);
            // Declared after `global`, so it is destroyed first and the engine never keeps a
            // pointer to a root that is gone.
            struct Watched {
                ThreadEngine& engine;
                ~Watched() { engine.global = nullptr; }
            } watched{engine};
            engine.global = &global;
            if (!JS::InitRealmStandardClasses(cx)) {
                result.error = exception_text(cx);
            } else {
                // The shim only keeps console calls quiet; a failure of it does not matter.
                if (!evaluate(cx, kConsoleShim)) JS_ClearPendingException(cx);
                if (!evaluate(cx, script)) result.error = exception_text(cx);
            }
        }
    }
    // Both flags matter only together with an error: a script that finished just as the stop was
    // raised still passes. The stop is tested first, so a timeout wins over the memory limit.
    if (result.error && engine.stop.load(std::memory_order_acquire)) {
        result.timed_out = true;
    } else if (result.error && engine.memory_exceeded) {
        result.error = "the script exceeded the memory limit";
    }
    // The root of the global has left scope by now, so this collection can free what the script
    // allocated.
    JS_GC(cx);
    return result;
}

}  // namespace norvane::validate
