#pragma once
// Runs toolkit work on the main loop's thread from any thread.

#include <glib.h>

#include <chrono>
#include <future>
#include <type_traits>

#include "libs/runtime/failure.hpp"
#include "libs/shell/gtk/gtk_internal.hpp"

namespace norvane::shell::gtk {

// What a call answers when the main loop is gone and it cannot run.
template <class R>
inline R loop_gone() {
    if constexpr (std::is_same_v<R, Status>) {
        return fail("the desktop shell has stopped");
    } else {
        return R{};
    }
}

// Runs `fn` on the main loop's thread and waits for its result. A worker
// still calling in while the program ends must not wait for a loop that will
// never run again: it gets the stopped answer instead.
template <class F>
auto run_on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context) || gtk::on_gtk_thread()) return fn();
    if (gtk::main_loop_ended()) return loop_gone<R>();
    struct Call {
        F fn;
        std::promise<R> result;
    };
    auto* call = new Call{std::move(fn), {}};
    auto answer = call->result.get_future();
    // Always queued: g_main_context_invoke runs the work on the calling
    // thread whenever the loop is not running yet (during setup), beside the
    // main thread's own GTK work.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->result.set_value(c->fn());
            delete c;
            return G_SOURCE_REMOVE;
        },
        call, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // The queued call is left to the ending loop; it owns its data.
        if (gtk::main_loop_ended()) return loop_gone<R>();
    }
    return answer.get();
}

}  // namespace norvane::shell::gtk
