#include "src/cmd/tray_selection_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace norvane::cmd {
namespace {

template <class Pred>
bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(TraySelectionSync, RequestsDuringARebuildCostOneMorePass) {
    std::atomic<int> passes{0};
    std::promise<void> release_first;
    std::shared_future<void> first_may_end = release_first.get_future().share();
    auto sync = TraySelectionSync::create([&]() -> runtime::Task<Status> {
        int pass = ++passes;
        if (pass == 1) {
            // Hold the first pass on the blocking pool until the test lets it go.
            co_await runtime::run_blocking([first_may_end] { first_may_end.wait(); });
        }
        co_return Status{};
    });
    sync->request();
    ASSERT_TRUE(eventually([&] { return passes.load() == 1; }));
    for (int i = 0; i < 3; ++i) sync->request();
    release_first.set_value();
    ASSERT_TRUE(eventually([&] { return passes.load() == 2; }));
    // Idle again: a new request starts a new pass.
    sync->request();
    ASSERT_TRUE(eventually([&] { return passes.load() == 3; }));
    EXPECT_EQ(passes.load(), 3);
}

// Each request right after the pass for the one before began meets the
// task while it ends: a pass must still follow every request.
TEST(TraySelectionSync, ARequestWhileThePassEndsIsNotLost) {
    std::atomic<int> requested{0};
    std::atomic<int> served{0};
    auto sync = TraySelectionSync::create([&]() -> runtime::Task<Status> {
        served.store(requested.load());
        co_return Status{};
    });
    for (int i = 0; i < 3000; ++i) {
        ++requested;
        sync->request();
        ASSERT_TRUE(eventually([&] { return served.load() == requested.load(); })) << "request " << i;
    }
}

TEST(TraySelectionSync, AFailedRebuildLeavesItIdle) {
    std::atomic<int> passes{0};
    auto sync = TraySelectionSync::create([&]() -> runtime::Task<Status> {
        ++passes;
        co_return fail("no tray");
    });
    sync->request();
    ASSERT_TRUE(eventually([&] { return passes.load() == 1; }));
    sync->request();
    ASSERT_TRUE(eventually([&] { return passes.load() == 2; }));
}

}  // namespace
}  // namespace norvane::cmd
