#pragma once
// A mutual-exclusion lock for tasks: waiting for it suspends the task, not its
// thread, and the holder may keep it across its own waits. Released by
// destroying the guard, also when the holding task is dropped.
//
// Waiters are woken one at a time through a notifier that keeps one permit
// when nobody waits, so that a release between a failed attempt and the wait
// is never lost; a woken waiter tries again and waits again when another task
// took the lock first.

#include <atomic>
#include <memory>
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

    AsyncMutex();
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
    struct Notifier;

    bool try_acquire();
    void unlock();

    std::atomic<bool> locked_{false};
    std::unique_ptr<Notifier> notifier_;
};

}  // namespace norvane::draft
