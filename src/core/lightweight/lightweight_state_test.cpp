/*
 * Checks what counts as lightweight mode being on, what a store logs, and that racing transitions
 * have one winner. The tests work on the real process-wide state and therefore depend on the
 * fixture to reset it.
 */
#include "src/core/lightweight/lightweight_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/logging/capture.hpp"

namespace norvane::lightweight {
namespace {

// The state is process-wide: every test leaves it Normal.
class LightweightStateTest : public ::testing::Test {
protected:
    // The reset goes through the logging store, so it adds a log record of its own after the test
    // body.
    void TearDown() override { store_lightweight_state(LightweightState::Normal); }
};

TEST_F(LightweightStateTest, OnlyActiveCountsAsOnAndEachStoreIsLogged) {
    EXPECT_FALSE(is_in_lightweight_mode()) << "off before the mode was ever entered";
    logging::RecordCapture capture;
    struct Case {
        LightweightState state;
        bool on;
        std::string logged;
    };
    const Case cases[] = {
        {LightweightState::Active, true, "[Lightweight] 轻量模式已开启"},
        {LightweightState::Exiting, false, "[Lightweight] 正在退出轻量模式"},
        {LightweightState::Normal, false, "[Lightweight] 轻量模式已关闭"},
    };
    for (const Case& c : cases) {
        store_lightweight_state(c.state);
        EXPECT_EQ(is_in_lightweight_mode(), c.on) << c.logged;
        ASSERT_FALSE(capture.records().empty());
        // Earlier rounds leave their records in the capture, so the last one is compared.
        EXPECT_EQ(capture.records().back().message, c.logged);
        EXPECT_EQ(capture.records().back().level, logging::Level::Info);
    }
}

TEST_F(LightweightStateTest, OneOfManyRacingCallersWinsATransition) {
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // The first exchange leaves Active behind, so the other seven threads no longer find
            // Normal and get false.
            if (transition_lightweight_state(LightweightState::Normal, LightweightState::Active)) ++winners;
        });
    }
    // Joining first makes sure that all eight attempts are counted.
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(is_in_lightweight_mode());
    // A transition from a state that does not hold changes nothing.
    EXPECT_FALSE(transition_lightweight_state(LightweightState::Exiting, LightweightState::Normal));
    EXPECT_EQ(current_lightweight_state(), LightweightState::Active);
}

}  // namespace
}  // namespace norvane::lightweight
