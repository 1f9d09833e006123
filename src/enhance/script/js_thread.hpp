#pragma once
// Internal to the script engine (pulls in the engine's headers): the engine
// context each thread keeps, and the watchdog that interrupts runs at their
// deadline.

#include <jsapi.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include "libs/runtime/failure.hpp"

namespace norvane::script::detail {

struct RunState;

// One per thread, created on the thread's first run and destroyed when the
// thread ends.
struct ThreadEngine {
    JSContext* cx = nullptr;
    // Set by the watchdog when the current run passed its deadline; the
    // interrupt callback then ends the run.
    std::atomic<bool> stop{false};
    // The run in progress on this thread, for the native functions.
    RunState* run = nullptr;

    // Memory watch of the current run (this thread only): the run's rooted
    // global (its zone holds the run's garbage-collected things; the root
    // follows it should the collector move it), the limit, the process's
    // malloc'd bytes when the run began, and the verdict.
    JS::RootedObject* global = nullptr;
    std::size_t memory_limit = 0;
    std::size_t malloc_baseline = 0;
    std::chrono::steady_clock::time_point last_memory_check;
    bool memory_exceeded = false;
};

// Bytes of the process resident in memory (0 when they cannot be read).
std::size_t process_resident_bytes();

// The calling thread's engine, created on first use; a failure when the
// engine cannot make a context.
Result<ThreadEngine*> thread_engine();

// Registers a run with the watchdog for its lifetime: the watchdog has the
// run's interrupt callback look at its memory use every few milliseconds,
// and at the deadline it sets `stop` and interrupts the run.
class RunWatch {
public:
    RunWatch(ThreadEngine& engine, std::optional<std::chrono::steady_clock::time_point> deadline);
    ~RunWatch();
    RunWatch(const RunWatch&) = delete;
    RunWatch& operator=(const RunWatch&) = delete;

private:
    std::uint64_t id_;
};

}  // namespace norvane::script::detail
