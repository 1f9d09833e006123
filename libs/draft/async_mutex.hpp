#pragma once
// A mutual-exclusion lock for tasks: waiting for it suspends the task, not its
// thread, and the holder may keep it across its own waits. Released by
// destroying the guard, also when the holding task is dropped.
//
// Waiters queue up and are woken one at a time, first come first woken; a
// release while nobody waits leaves one permit, so that a release between a
// failed attempt and the wait is never lost. A woken waiter tries again and
// queues again when another task took the lock first. Waiting needs no
// executor of its own: each waiter is resumed on the executor it waits on.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/runtime/runtime.hpp"

namespace norvane::draft {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool owns_lock() const { return mutex_ != nullptr; }
        // Releases early; the guard then holds nothing.
        void release();

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until this task holds the lock. A waiter that is cancelled leaves
    // the queue without taking the lock.
    runtime::Task<Guard> lock();
    // The lock when it is free at this moment, else nothing.
    std::optional<Guard> try_lock();
    bool is_locked() const { return locked_.load(std::memory_order_acquire); }

private:
    struct Waiter;

    bool try_acquire();
    void unlock();
    // Wakes the first waiter, or keeps the permit when nobody waits.
    void notify();
    // Takes the waiter out of the queue; false when it was woken already.
    bool leave(const std::shared_ptr<Waiter>& waiter);

    std::atomic<bool> locked_{false};
    std::mutex waiters_mutex_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    bool permit_ = false;
};

}  // namespace norvane::draft
