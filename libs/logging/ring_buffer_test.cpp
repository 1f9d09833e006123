/*
 * Checks the eviction order, clearing, copying and process-wide sharing of the log ring.
 */
#include "libs/logging/ring_buffer.hpp"

#include <gtest/gtest.h>

namespace norvane::logging {
namespace {

TEST(LogRingBuffer, KeepsTheLastHundredLinesOldestFirst) {
    LogRingBuffer buffer;
    for (int i = 1; i <= 101; ++i) buffer.push("line " + std::to_string(i));
    auto lines = buffer.snapshot();
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 101");
    for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i + 2));
    // Now 350 lines have gone in and the last 100 remain, so the oldest is 350 - 100 + 1 = 251.
    for (int i = 102; i <= 350; ++i) buffer.push("line " + std::to_string(i));
    lines = buffer.snapshot();
    EXPECT_EQ(lines.front(), "line 251");
    EXPECT_EQ(lines.back(), "line 350");
}

TEST(LogRingBuffer, ClearThenPush) {
    LogRingBuffer buffer;
    // The 20 extra pushes move head_ to 20, so clearing has to cope with live lines that wrap past
    // the last slot.
    for (int i = 0; i < 120; ++i) buffer.push("x");
    buffer.clear();
    EXPECT_TRUE(buffer.snapshot().empty());
    buffer.push("only");
    EXPECT_EQ(buffer.snapshot(), std::vector<std::string>{"only"});
}

TEST(LogRingBuffer, SnapshotIsACopyAndEmptyLinesStay) {
    LogRingBuffer buffer;
    buffer.push("");
    buffer.push("b");
    auto before = buffer.snapshot();
    buffer.push("c");
    EXPECT_EQ(before, (std::vector<std::string>{"", "b"}));
    EXPECT_EQ(buffer.snapshot(), (std::vector<std::string>{"", "b", "c"}));
}

TEST(LogRingBuffer, ProcessWideBufferIsShared) {
    // The buffer outlives each test, so this one empties it before and after to stay independent
    // of others in the process.
    clear_log_lines();
    push_log_line("core says hello");
    EXPECT_EQ(log_ring_buffer(), log_ring_buffer());
    EXPECT_EQ(snapshot_log_lines(), std::vector<std::string>{"core says hello"});
    clear_log_lines();
    EXPECT_TRUE(snapshot_log_lines().empty());
}

}  // namespace
}  // namespace norvane::logging
