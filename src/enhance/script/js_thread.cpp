#include "src/enhance/script/js_thread.hpp"

#include <fcntl.h>
#include <js/HelperThreadAPI.h>
#include <js/Initialization.h>
#include <js/Promise.h>
#include <js/Stack.h>
#include <js/Warnings.h>
#include <jsfriendapi.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "src/enhance/script/engine.hpp"

namespace norvane::script::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How often a running script's memory use is looked at.
constexpr auto kMemoryCheckInterval = std::chrono::milliseconds(10);

// Promise reactions are never run: a run ends with its evaluation. Dropping
// the jobs keeps them from holding on to the run's global.
class DroppingJobQueue final : public JS::JobQueue {
public:
    JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
    bool enqueuePromiseJob(JSContext*, JS::HandleObject, JS::HandleObject, JS::HandleObject,
                           JS::HandleObject) override {
        return true;
    }
    void runJobs(JSContext*) override {}
    bool empty() const override { return true; }

private:
    js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return js::MakeUnique<SavedJobQueue>(); }
};

// The engine's background work (parsing, parts of garbage collection) runs on
// threads of our own. Their state is never destroyed, so at exit they may
// still wait here while the engine library unloads; the engine's own helper
// threads would hold its internal locks then.
class HelperThreads {
public:
    static constexpr std::size_t kThreads = 2;
    static constexpr std::size_t kStackBytes = 2 * 1024 * 1024;

    static HelperThreads& instance() {
        static HelperThreads* pool = [] {
            auto* p = new HelperThreads();
            for (std::size_t i = 0; i < kThreads; ++i) std::thread([p] { p->loop(); }).detach();
            return p;
        }();
        return *pool;
    }

    static void dispatch(JS::DispatchReason) {
        HelperThreads& pool = instance();
        std::lock_guard lock(pool.mutex_);
        ++pool.pending_;
        pool.wake_.notify_one();
    }

    // Waits, at most `limit`, until no background task waits or runs.
    void wait_idle(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, limit, [this] { return pending_ == 0 && running_ == 0; });
    }

private:
    void loop() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return pending_ > 0; });
                --pending_;
                ++running_;
            }
            JS::RunHelperThreadTask();
            std::lock_guard lock(mutex_);
            --running_;
            if (pending_ == 0 && running_ == 0) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::size_t pending_ = 0;
    std::size_t running_ = 0;
};

// Set once the process has begun to exit. The engine library's own state is
// destroyed at exit after ours; a context destroyed then would start
// background work that outlives it, so contexts are left to the exit, and
// background work still going is waited for before the library goes.
std::atomic<bool> g_process_exiting{false};
constexpr std::chrono::milliseconds kExitWait{2000};

void at_process_exit() {
    g_process_exiting.store(true);
    HelperThreads::instance().wait_idle(kExitWait);
}

// Engine start-up and the creation of contexts must not run in parallel.
std::mutex& engine_init_mutex() {
    static std::mutex m;
    return m;
}

bool start_engine() {
    if (!JS_Init()) return false;
    HelperThreads::instance();
    std::atexit(at_process_exit);
    JS::SetHelperThreadTaskCallback(&HelperThreads::dispatch, HelperThreads::kThreads,
                                    HelperThreads::kStackBytes);
    return true;
}

std::size_t active_runs();

bool memory_over_limit(ThreadEngine& engine) {
    std::size_t limit = engine.memory_limit;
    if (js::GetGCHeapUsageForObjectZone(engine.global->get()) > limit) return true;
    // Some malloc'd memory (the elements of growing arrays) is not counted
    // with the zone; the process's resident growth since the run began bounds
    // it. Runs at the same time share that growth, so each brings its own limit.
    std::size_t now = process_resident_bytes();
    std::size_t growth = now > engine.malloc_baseline ? now - engine.malloc_baseline : 0;
    return growth > limit * std::max<std::size_t>(1, active_runs());
}

bool on_interrupt(JSContext* cx) {
    auto* engine = static_cast<ThreadEngine*>(JS_GetContextPrivate(cx));
    if (engine == nullptr) return true;
    if (engine->stop.load(std::memory_order_acquire)) return false;
    if (engine->global != nullptr && engine->memory_limit != 0) {
        auto now = Clock::now();
        if (now - engine->last_memory_check >= kMemoryCheckInterval) {
            engine->last_memory_check = now;
            if (memory_over_limit(*engine)) {
                engine->memory_exceeded = true;
                return false;
            }
        }
    }
    return true;
}

void ignore_warning(JSContext*, JSErrorReport*) {}

// Room for the engine's recursion on this thread's stack, leaving a margin
// for the frames around it.
std::size_t stack_quota() {
    std::size_t size = 8u * 1024 * 1024;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    constexpr std::size_t kMargin = 512 * 1024;
    return size > 2 * kMargin ? size - kMargin : size / 2;
}

struct EngineHolder {
    ThreadEngine engine;
    DroppingJobQueue queue;
    ~EngineHolder() {
        if (engine.cx == nullptr) return;
        if (g_process_exiting.load()) {
            // A pool thread ending at exit: its run may have left background work.
            HelperThreads::instance().wait_idle(kExitWait);
            return;
        }
        JS_DestroyContext(engine.cx);
    }
};

thread_local std::unique_ptr<EngineHolder> t_holder;

Result<ThreadEngine*> create_engine() {
    std::lock_guard lock(engine_init_mutex());
    static bool started = start_engine();
    if (!started) return fail("the JavaScript engine failed to start");
    auto holder = std::make_unique<EngineHolder>();
    JSContext* cx = JS_NewContext(static_cast<std::uint32_t>(kDefaultHeapBytes));
    if (cx == nullptr) return fail("the JavaScript engine could not create a context");
    holder->engine.cx = cx;
    JS_SetNativeStackQuota(cx, stack_quota());
    if (!JS::InitSelfHostedCode(cx)) return fail("the JavaScript engine could not set up its built-ins");
    JS_SetContextPrivate(cx, &holder->engine);
    JS::SetJobQueue(cx, &holder->queue);
    JS::SetWarningReporter(cx, ignore_warning);
    if (!JS_AddInterruptCallback(cx, on_interrupt)) return fail("the JavaScript engine refused the watchdog");
    t_holder = std::move(holder);
    return &t_holder->engine;
}

// Interrupts the runs in progress: every few milliseconds so that their
// memory use is looked at, and for good at their deadline. Its state is
// never destroyed, so the thread may outlive every other object at exit.
class Watchdog {
public:
    static Watchdog& instance() {
        static Watchdog* w = [] {
            auto* dog = new Watchdog();
            std::thread([dog] { dog->loop(); }).detach();
            return dog;
        }();
        return *w;
    }

    std::uint64_t add(ThreadEngine& engine, std::optional<Clock::time_point> deadline) {
        std::lock_guard lock(mutex_);
        std::uint64_t id = ++next_id_;
        runs_.emplace(id, Entry{&engine, deadline});
        wake_.notify_one();
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        runs_.erase(id);
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return runs_.size();
    }

private:
    struct Entry {
        ThreadEngine* engine;
        std::optional<Clock::time_point> deadline;
    };

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (runs_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto now = Clock::now();
            auto next = now + kMemoryCheckInterval;
            for (auto& [id, run] : runs_) {
                // Under the lock: the run cannot end (and its context go)
                // before the request is made.
                if (run.deadline && *run.deadline <= now) {
                    run.engine->stop.store(true, std::memory_order_release);
                } else if (run.deadline) {
                    next = std::min(next, *run.deadline);
                }
                JS_RequestInterruptCallback(run.engine->cx);
            }
            wake_.wait_until(lock, next);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::uint64_t, Entry> runs_;
    std::uint64_t next_id_ = 0;
};

std::size_t active_runs() {
    return Watchdog::instance().size();
}

}  // namespace

std::size_t process_resident_bytes() {
    // Resident pages from /proc: a few microseconds, where walking the
    // allocator's arenas (mallinfo2) took a third of a script's time and could
    // stall a run behind the allocator's locks.
    static const long page = ::sysconf(_SC_PAGESIZE);
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    unsigned long size = 0, resident = 0;
    if (std::sscanf(buf, "%lu %lu", &size, &resident) != 2) return 0;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page);
}

Result<ThreadEngine*> thread_engine() {
    if (t_holder) return &t_holder->engine;
    return create_engine();
}

RunWatch::RunWatch(ThreadEngine& engine, std::optional<Clock::time_point> deadline)
    : id_(Watchdog::instance().add(engine, deadline)) {}

RunWatch::~RunWatch() {
    Watchdog::instance().remove(id_);
}

}  // namespace norvane::script::detail
