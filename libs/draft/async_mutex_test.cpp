/*
 * Checks the task lock in three settings: try_lock calls on the test thread, a task woken by a
 * release from a foreign thread, and a runtime torn down while tasks hold or wait for the lock.
 * Futures, a promise and a counter tell the test thread how far the tasks have come.
 */
#include "libs/draft/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvane::draft {
namespace {

namespace asio = boost::asio;

runtime::Runtime& test_runtime() {
    static runtime::Runtime rt(runtime::RuntimeSettings{2, 2});
    return rt;
}

TEST(AsyncMutexTest, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
    AsyncMutex m;
    auto first = m.try_lock();
    ASSERT_TRUE(first);
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock());

    // Moving empties the source guard, so the lock has one owner and is released once.
    AsyncMutex::Guard moved = std::move(*first);
    EXPECT_FALSE(first->owns_lock());
    EXPECT_TRUE(m.is_locked());
    moved.release();
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutexTest, WaiterProceedsWhenAnotherThreadReleases) {
    AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    auto waiter = asio::co_spawn(
        test_runtime().task_executor(),
        [&m]() -> runtime::Task<bool> {
            auto guard = co_await m.lock();
            co_return guard.owns_lock();
        },
        asio::use_future);
    // The guard is still held here, so the task cannot finish within the twenty milliseconds.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    std::thread([&] { held->release(); }).join();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(m.is_locked());
}

// A runtime that ends while one task holds the lock and others wait for it
// destroys them all: the holder's release then wakes no one, since a wake-up
// would be sent into channels that the runtime's end is taking down.
runtime::Task<void> hold_for_ever(AsyncMutex* m, std::promise<void>* held) {
    auto guard = co_await m->lock();
    held->set_value();
    // Parks the task with its guard in the suspended frame, so the runtime's end is what releases
    // the lock.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
}

runtime::Task<void> wait_for(AsyncMutex* m, std::atomic<int>* waiting) {
    // Counted before lock(), so a count of three means the tasks have started, not that they are
    // queued yet.
    waiting->fetch_add(1);
    auto guard = co_await m->lock();
}

TEST(AsyncMutexTest, ARuntimeEndingWithAHolderAndWaitersEndsCleanly) {
    for (int round = 0; round < 20; ++round) {
        // Declared outside the runtime's block, since the guards destroyed with the tasks still
        // unlock it.
        AsyncMutex m;
        std::atomic<int> waiting = 0;
        {
            runtime::Runtime rt(runtime::RuntimeSettings{2, 1});
            std::promise<void> held;
            rt.spawn(hold_for_ever(&m, &held));
            held.get_future().wait();
            for (int i = 0; i < 3; ++i) rt.spawn(wait_for(&m, &waiting));
            while (waiting.load() < 3) std::this_thread::yield();
        }
        EXPECT_FALSE(m.is_locked());
    }
}

}  // namespace
}  // namespace norvane::draft
