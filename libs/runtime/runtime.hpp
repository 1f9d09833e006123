#pragma once
// The task runtime: a few worker threads for asynchronous tasks, a pool of
// threads for blocking work, timers and time-outs, all on Boost.Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

struct RuntimeSettings {
    unsigned workers = 1;
    unsigned blocking_threads = 2;

    // Workers = processors clamped to 1..4 (0 counts as 1); the blocking pool
    // gets twice the workers.
    static RuntimeSettings for_processors(unsigned processors);
};

// Names the calling thread. The full name is kept for log lines; the
// operating system only keeps its first 15 bytes.
void set_current_thread_name(std::string name);
// The full name given by set_current_thread_name, else the system's name.
std::string current_thread_name();

// Called with a description of where a fault happened and its text when an
// exception escapes a task or a blocking job. Logging installs its hook here.
using FaultHook = std::function<void(std::string_view where, std::string_view what)>;
void set_fault_hook(FaultHook hook);
void report_fault(std::string_view where, std::exception_ptr error);

class Runtime {
public:
    explicit Runtime(RuntimeSettings settings);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const RuntimeSettings& settings() const { return settings_; }
    asio::any_io_executor executor() { return workers_.get_executor(); }
    asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
    // True on one of this runtime's own threads (workers or blocking pool).
    bool on_runtime_thread() const;
    // Whether the runtime whose thread calls this is still serving: false
    // once its end has begun, when the tasks it still holds are destroyed
    // rather than resumed. Null off the runtime's threads.
    static std::shared_ptr<const std::atomic<bool>> current_serving();

    // A strand of its own for one task. Every task starts on one, so that
    // the operations of a task never run on two threads at once: racing two
    // of them (`||`, with_timeout) cancels the loser from the winner's
    // completion, which must not meet the loser ending on another thread.
    asio::any_io_executor task_executor();

    // Starts a detached task; a fault that escapes it is reported through the fault hook.
    void spawn(Task<void> task, std::string_view what = "task");

    // Waits for a task from a thread that is not one of the runtime's own.
    template <class T>
    T block_on(Task<T> task) {
        return asio::co_spawn(task_executor(), std::move(task), asio::use_future).get();
    }

    // Stops the threads and joins them; further work is dropped.
    void shutdown();

private:
    RuntimeSettings settings_;
    asio::io_context workers_;
    asio::io_context blocking_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workers_guard_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard_;
    std::vector<std::thread> threads_;
    std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(true);
};

// The process-wide runtime. The program registers one at entry; registering a
// second is a failure. `global` creates a default one on first use when none
// was registered (tools and tests).
Status register_runtime(std::shared_ptr<Runtime> runtime);
Runtime& global();
std::shared_ptr<Runtime> global_shared();

// Runs `task` on `executor` to its end and resumes the caller on its own
// executor with the result. A cancellation of the caller is not passed on:
// this Boost's co_spawn forwards it by posting to `executor` a pointer into
// state that ends with the task, which crashes when the task ends first.
// Use it for work that is short or bounded on its own.
template <class T>
Task<T> run_to_end_on(asio::any_io_executor executor, Task<T> task) {
    return asio::co_spawn(std::move(executor), std::move(task),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

namespace detail {
template <class F>
Task<std::invoke_result_t<F>> call_as_task(F fn) {
    co_return fn();
}
}  // namespace detail

// The blocking pool for work started on the calling thread: that of the
// runtime the thread belongs to, else the global one. A job's pool thread
// hands the job's end to the caller's executor and keeps using it a little
// after the caller may already have resumed; the runtime's shutdown joins
// its own pool threads before its executors go, so that is safe only when
// the job runs on the caller's own runtime.
asio::any_io_executor blocking_pool_for_caller();

// Runs blocking work on the caller's blocking pool (blocking_pool_for_caller)
// and resumes the caller on its own executor when the work is done. Started
// blocking work cannot be cancelled: a cancelled caller still waits for it,
// so the work may use what the caller owns. Under a time limit use
// run_blocking_abandonable.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
    return run_to_end_on(blocking_pool_for_caller(), detail::call_as_task(std::move(f)));
}

namespace detail {
// What a job started by run_blocking_abandonable, or a task started by
// run_within, hands back to its caller. Touched only on the caller's
// executor (a task's strand), where the job posts its end. run_within's
// waiter expires at its limit, and `abandoned` is set once the caller has
// gone on without the task.
template <class Slot>
struct AbandonableJob {
    explicit AbandonableJob(asio::any_io_executor caller)
        : waiter(std::move(caller), asio::steady_timer::time_point::max()) {}
    AbandonableJob(asio::any_io_executor caller, std::chrono::steady_clock::duration limit)
        : waiter(std::move(caller), limit) {}
    asio::steady_timer waiter;
    bool done = false;
    bool abandoned = false;
    std::optional<Slot> value;
    std::exception_ptr error;
};
}  // namespace detail

// run_blocking for work that owns everything it touches (captured by value):
// a caller that is cancelled, such as a time limit that runs out, stops
// waiting at once with operation_aborted. The job is left to end on its own
// and its result is dropped. Its end is handed to the caller's executor; the
// job runs on the caller's blocking pool, so a runtime that is shut down
// waits for the jobs its tasks left behind.
template <class F>
auto run_blocking_abandonable(F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto caller = co_await asio::this_coro::executor;
    auto job = std::make_shared<detail::AbandonableJob<Slot>>(caller);
    asio::post(blocking_pool_for_caller(), [job, caller, f = std::move(f)]() mutable {
        std::optional<Slot> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                value.emplace();
            } else {
                value.emplace(f());
            }
        } catch (...) {
            error = std::current_exception();
        }
        asio::post(caller, [job, value = std::move(value), error]() mutable {
            job->value = std::move(value);
            job->error = error;
            job->done = true;
            job->waiter.cancel();
        });
    });
    if (!job->done) {
        boost::system::error_code ignored;
        co_await job->waiter.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!job->done) throw boost::system::system_error(asio::error::operation_aborted);
    if (job->error) std::rethrow_exception(job->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

// run_blocking for work that answers a Result: an exception thrown by the
// work comes back as the failure "background task failed" instead of
// unwinding through the waiting task.
template <class F>
auto run_blocking_result(F f) -> Task<std::invoke_result_t<F>> {
    try {
        co_return co_await run_blocking(std::move(f));
    } catch (const std::exception&) {
        co_return fail("background task failed");
    }
}

// Waits for the given duration on the current task's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

struct TimedOut {};

// Runs `task` and gives up after `limit`; the task is cancelled then. The
// wait ends at the limit only when the task's own waits answer cancellation:
// blocking work inside it must be started with run_blocking_abandonable.
template <class T>
Task<std::expected<T, TimedOut>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit);

// Runs `task` as a task of its own (on a strand over the caller's executor)
// and waits at most `limit` for its end. Past the limit the caller goes on
// with TimedOut and the task is not cancelled: it runs to its end, also
// through blocking work it waits for, and its result is dropped (a fault it
// throws then goes to the fault hook). For work whose steps must not be cut
// apart, such as a stop that holds locks across a desktop write. The caller's
// executor counts the task as work until the task has ended, so a loop of
// the caller's own keeps running until then.
template <class T>
Task<std::expected<T, TimedOut>> run_within(Task<T> task, std::chrono::steady_clock::duration limit);

// Runs blocking work on the blocking pool and waits at most `limit` for it:
// nothing when the limit passed first (or the work threw). Work still
// running then is left to end on its own, so it must own all it uses.
template <class F>
auto run_blocking_within(F f, std::chrono::steady_clock::duration limit)
    -> Task<std::optional<std::invoke_result_t<F>>> {
    try {
        auto ran = co_await with_timeout(run_blocking_abandonable(std::move(f)), limit);
        if (ran) co_return std::move(*ran);
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

// Starts a detached task on the global runtime.
inline void spawn(Task<void> task, std::string_view what = "task") {
    global().spawn(std::move(task), what);
}

}  // namespace norvane::runtime

#include "libs/runtime/timeout_impl.hpp"
