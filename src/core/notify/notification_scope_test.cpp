/*
 * Records what current_failed_operation() answers at successive steps of a task and compares the
 * list with the scopes the task ran in. The tasks run to completion on the global runtime through
 * block_on, and write their findings through references to locals of the test. One test takes a
 * single task through a timer, blocking work and a nested scope, one runs a scoped task beside an
 * unscoped one, and one checks the fallback of scope_operation().
 */
#include "src/core/notify/notification_scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace norvane::notify {
namespace {

using namespace std::chrono_literals;
using Seen = std::vector<std::optional<FailedOperation>>;

// Notes the scope at every step: before and after a timer, after blocking work
// (which resumes on a different thread) and inside a nested scope.
runtime::Task<int> operation(Seen& seen) {
    seen.push_back(current_failed_operation());
    co_await runtime::sleep_for(1ms);
    seen.push_back(current_failed_operation());
    int on_pool = co_await runtime::run_blocking([] { return 7; });
    seen.push_back(current_failed_operation());
    co_await run_in_notification_scope(FailedOperation::SystemProxyDisable,
                                       [](Seen& seen) -> runtime::Task<void> {
                                           seen.push_back(current_failed_operation());
                                           co_await runtime::sleep_for(1ms);
                                           seen.push_back(current_failed_operation());
                                       }(seen));
    // Back in the outer scope: this entry shows that the nested scope's value was replaced by the
    // outer one when it ended.
    seen.push_back(current_failed_operation());
    co_return on_pool;
}

TEST(NotificationScope, FollowsTheTaskAcrossAwaitsAndThreads) {
    Seen seen;
    // Both start with a value, so finding them empty later proves that the task wrote them.
    std::optional<FailedOperation> before = FailedOperation::SystemProxyGuard, after = before;
    int result = runtime::global().block_on([](Seen& seen, std::optional<FailedOperation>& before,
                                               std::optional<FailedOperation>& after) -> runtime::Task<int> {
        before = current_failed_operation();
        int r = co_await run_in_notification_scope(FailedOperation::SystemProxyEnable, operation(seen));
        after = current_failed_operation();
        co_return r;
    }(seen, before, after));

    EXPECT_EQ(result, 7);
    EXPECT_EQ(before, std::nullopt);
    EXPECT_EQ(after, std::nullopt);
    const auto enable = FailedOperation::SystemProxyEnable;
    const auto disable = FailedOperation::SystemProxyDisable;
    // Three steps before the nested scope, two inside it and one after it give the six entries.
    EXPECT_EQ(seen, (Seen{enable, enable, enable, disable, disable, enable}));
}

TEST(NotificationScope, IsInvisibleToOtherTasksRunningMeanwhile) {
    std::atomic<bool> scoped_done{false};
    std::mutex mutex;
    Seen other_seen;
    auto other = [](std::atomic<bool>& done, std::mutex& mutex, Seen& seen) -> runtime::Task<void> {
        while (!done.load()) {
            {
                // The lock covers just the push and is released before the co_await, so it is not
                // held while the task is suspended.
                std::lock_guard lock(mutex);
                seen.push_back(current_failed_operation());
            }
            co_await runtime::sleep_for(1ms);
        }
    };
    auto scoped = [](std::atomic<bool>& done) -> runtime::Task<void> {
        co_await run_in_notification_scope(FailedOperation::SystemProxyEnable, []() -> runtime::Task<void> {
            // Twenty sleeps of 1 ms keep the scope open for at least 20 ms, long enough for the
            // other task to take samples.
            for (int i = 0; i < 20; ++i) co_await runtime::sleep_for(1ms);
        }());
        done = true;
    };
    runtime::global().block_on([](auto other, auto scoped) -> runtime::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // Waits for both tasks; the sampling one ends once it sees the flag that the scoped one
        // sets last.
        co_await (std::move(other) && std::move(scoped));
    }(other(scoped_done, mutex, other_seen), scoped(scoped_done)));

    std::lock_guard lock(mutex);
    ASSERT_FALSE(other_seen.empty());
    for (const auto& op : other_seen) EXPECT_EQ(op, std::nullopt);
}

TEST(NotificationScope, OutsideAnyScopeTheOperationIsRestore) {
    EXPECT_EQ(current_failed_operation(), std::nullopt);
    EXPECT_EQ(scope_operation(), FailedOperation::SystemProxyRestore);
    // A scope that holds no operation gives the same fallback as no scope at all.
    auto inside = runtime::global().block_on(run_in_notification_scope(
        std::nullopt, []() -> runtime::Task<FailedOperation> { co_return scope_operation(); }()));
    EXPECT_EQ(inside, FailedOperation::SystemProxyRestore);
    // Guard differs from the fallback, so this answer can come only from the scope.
    auto guard = runtime::global().block_on(
        run_in_notification_scope(FailedOperation::SystemProxyGuard,
                                  []() -> runtime::Task<FailedOperation> { co_return scope_operation(); }()));
    EXPECT_EQ(guard, FailedOperation::SystemProxyGuard);
}

}  // namespace
}  // namespace norvane::notify
