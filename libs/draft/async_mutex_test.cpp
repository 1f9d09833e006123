#include "libs/draft/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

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
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    std::thread([&] { held->release(); }).join();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace norvane::draft
