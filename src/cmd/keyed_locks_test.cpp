#include "src/cmd/keyed_locks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvane::cmd {
namespace {

TEST(KeyedLocksTest, SharesALockPerKeyAndDropsTheEntryWithItsLastHolder) {
    KeyedLocks<std::string> locks;
    auto first = locks.lock_for("a");
    auto again = locks.lock_for("a");
    auto other = locks.lock_for("b");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(locks.size(), 2u);

    first.reset();
    EXPECT_EQ(locks.size(), 2u) << "a second holder keeps the key";
    again.reset();
    other.reset();
    EXPECT_EQ(locks.size(), 0u);

    // A key asked for again after it was dropped gets a working lock.
    auto fresh = locks.lock_for("a");
    EXPECT_EQ(locks.size(), 1u);
    EXPECT_TRUE(fresh->try_lock().has_value());
}

TEST(KeyedLocksTest, AHandleMayOutliveTheTable) {
    std::shared_ptr<draft::AsyncMutex> kept;
    {
        KeyedLocks<std::string> locks;
        kept = locks.lock_for("a");
    }
    kept.reset();  // must not touch a freed table
    SUCCEED();
}

}  // namespace
}  // namespace norvane::cmd
