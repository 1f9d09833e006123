/*
 * Runs two io_contexts, one for tasks and one for blocking jobs, each served by its own threads
 * until shutdown stops them. Each thread records its Runtime in t_owner, and later calls on that
 * thread use it to find their own runtime before falling back to the global one. Exceptions that
 * escape a handler or a spawned task end in report_fault. The global runtime and the fault hook
 * are each guarded by a mutex that is released before outside code or a join runs.
 */
#include "libs/runtime/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace norvane::runtime {

namespace {

std::atomic<unsigned> g_thread_counter{0};
thread_local std::string t_thread_name;
// Set once as a runtime thread starts and null on other threads, which is how a thread's runtime
// is recognised.
thread_local Runtime* t_owner = nullptr;

std::mutex g_hook_mutex;
FaultHook g_fault_hook;

std::mutex g_global_mutex;

// The process-wide runtime. At exit its threads are stopped while it is
// still the global one, since they may ask for it until they end; only
// then is it let go, on the exiting thread.
struct GlobalRuntime {
    std::shared_ptr<Runtime> runtime;

    ~GlobalRuntime() {
        std::shared_ptr<Runtime> held;
        {
            std::lock_guard lock(g_global_mutex);
            held = runtime;
        }
        // Runs without g_global_mutex: the threads being joined may call global_shared, which
        // takes that mutex, and would otherwise never end.
        if (held) held->shutdown();
        std::lock_guard lock(g_global_mutex);
        runtime.reset();
    }
};

GlobalRuntime g_global;

}  // namespace

RuntimeSettings RuntimeSettings::for_processors(unsigned processors) {
    // 0 processors give 1 worker and 2 blocking threads; 6 give 4 and 8.
    unsigned workers = processors == 0 ? 1 : (processors > 4 ? 4 : processors);
    return RuntimeSettings{workers, workers * 2};
}

void set_current_thread_name(std::string name) {
    // Linux allows 16 bytes with the terminating zero and refuses a longer name outright, so it is
    // cut first.
    std::string shortened = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortened.c_str());
    t_thread_name = std::move(name);
}

std::string current_thread_name() {
    if (!t_thread_name.empty()) return t_thread_name;
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) return buf;
    return {};
}

void set_fault_hook(FaultHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_fault_hook = std::move(hook);
}

void report_fault(std::string_view where, std::exception_ptr error) {
    std::string what = "unknown fault";
    try {
        // A null pointer must not be rethrown; it leaves the text "unknown fault", as does an
        // exception not derived from std::exception.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    // The hook is copied and called outside the lock, so it may itself call set_fault_hook without
    // deadlock.
    FaultHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_fault_hook;
    }
    if (hook) {
        hook(where, what);
    } else {
        std::fprintf(stderr, "[quorvel] fault in %.*s: %s\n", static_cast<int>(where.size()), where.data(),
                     what.c_str());
    }
}

Runtime::Runtime(RuntimeSettings settings) : settings_(settings) {
    if (settings_.workers == 0) settings_.workers = 1;
    if (settings_.blocking_threads == 0) settings_.blocking_threads = 1;
    // Without a work guard, run() would return as soon as a context had nothing to do, and its
    // threads would end.
    workers_guard_.emplace(workers_.get_executor());
    blocking_guard_.emplace(blocking_.get_executor());
    auto start = [this](asio::io_context& ctx) {
        threads_.emplace_back([this, &ctx] {
            set_current_thread_name("quorvel-runtime-" + std::to_string(g_thread_counter.fetch_add(1)));
            t_owner = this;
            for (;;) {
                try {
                    // Returns normally once the context is stopped, which ends the thread. After
                    // an exception run() may be called again without a restart.
                    ctx.run();
                    return;
                } catch (...) {
                    // A handler threw: report it and keep the thread serving.
                    report_fault("runtime thread", std::current_exception());
                }
            }
        });
    };
    for (unsigned i = 0; i < settings_.workers; ++i) start(workers_);
    for (unsigned i = 0; i < settings_.blocking_threads; ++i) start(blocking_);
}

Runtime::~Runtime() {
    shutdown();
}

bool Runtime::on_runtime_thread() const {
    return t_owner == this;
}

std::shared_ptr<const std::atomic<bool>> Runtime::current_serving() {
    // Shares ownership of the flag, so a holder can still read it after the Runtime is gone.
    return t_owner ? t_owner->serving_ : nullptr;
}

asio::any_io_executor Runtime::task_executor() {
    return asio::make_strand(workers_.get_executor());
}

void Runtime::spawn(Task<void> task, std::string_view what) {
    // The name is copied because the view passed in may end before the task does.
    asio::co_spawn(task_executor(), std::move(task), [where = std::string(what)](std::exception_ptr e) {
        if (e) report_fault(where, e);
    });
}

void Runtime::shutdown() {
    // The flag falls before the contexts stop, so whoever is torn down afterwards already reads
    // false.
    serving_->store(false, std::memory_order_release);
    workers_guard_.reset();
    blocking_guard_.reset();
    // Dropping the guards alone would let run() go on until the pending work ended; stop() makes
    // it return with handlers still queued.
    workers_.stop();
    blocking_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) {
            // Shutdown may run on one of these threads, and a thread cannot join itself.
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else {
                t.join();
            }
        }
    }
    // Leaves nothing to join for a second call, such as the destructor's after an explicit
    // shutdown.
    threads_.clear();
}

Status register_runtime(std::shared_ptr<Runtime> runtime) {
    std::lock_guard lock(g_global_mutex);
    // Also refuses when global_shared has already made the default runtime, so registration must
    // come before the first use.
    if (g_global.runtime) return fail("the task runtime is already registered");
    g_global.runtime = std::move(runtime);
    return {};
}

std::shared_ptr<Runtime> global_shared() {
    std::lock_guard lock(g_global_mutex);
    // Created under the lock, so threads racing for the first use get the same runtime.
    // hardware_concurrency may answer 0, which for_processors accepts.
    if (!g_global.runtime) {
        g_global.runtime =
            std::make_shared<Runtime>(RuntimeSettings::for_processors(std::thread::hardware_concurrency()));
    }
    return g_global.runtime;
}

Runtime& global() {
    return *global_shared();
}

asio::any_io_executor blocking_pool_for_caller() {
    if (t_owner) return t_owner->blocking_executor();
    return global().blocking_executor();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // A cancelled wait throws operation_aborted out of the co_await, so the sleep ends early with
    // an exception.
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace norvane::runtime
