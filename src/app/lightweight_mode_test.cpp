#include "src/app/lightweight_mode.hpp"

#include <gtest/gtest.h>

#include "src/config/config.hpp"
#include "src/core/lightweight/lightweight_state.hpp"
#include "src/core/notify/headless_fixture.hpp"
#include "src/app/quit.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::app {
namespace {

using namespace std::chrono_literals;
using lightweight::LightweightState;

class Lightweight : public notify::testing::HeadlessApp {
protected:
    void SetUp() override {
        HeadlessApp::SetUp();
        lightweight::store_lightweight_state(LightweightState::Normal);
        (void)runtime::global().block_on(config::global_config());
    }
    void TearDown() override {
        disable_auto_lightweight_mode();
        set_lightweight_minute(std::chrono::minutes(1));
        lightweight::store_lightweight_state(LightweightState::Normal);
        HeadlessApp::TearDown();
    }
    // Runs the main thread's queue while waiting for the task.
    template <class T>
    T await(runtime::Task<T> task) {
        auto result =
            boost::asio::co_spawn(runtime::global().task_executor(), std::move(task), boost::asio::use_future);
        wait_for([&] { return result.wait_for(0s) == std::future_status::ready; });
        return result.get();
    }

    // Runs the main thread's queue until `done` holds.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            backend().run_pending();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    platform::testing::TempDir data_;
    platform::testing::ScopedEnv home_{"XDG_DATA_HOME", data_.path().string()};
};

TEST_F(Lightweight, EnteringDestroysTheWindowAndLeavingBringsItBack) {
    EXPECT_FALSE(await(exit_lightweight_mode()));
    EXPECT_NE(app()->get_window("main"), nullptr);

    EXPECT_TRUE(await(enter_lightweight_mode()));
    EXPECT_TRUE(lightweight::is_in_lightweight_mode());
    EXPECT_EQ(app()->get_window("main"), nullptr);
    EXPECT_FALSE(await(enter_lightweight_mode()));

    // The shell asks to exit once its last window is gone: the tray keeps the program.
    shell::RunEvent exit = shell::RunEvent::exit_requested(std::nullopt);
    handle_run_event(*app(), exit);
    EXPECT_TRUE(exit.default_prevented());

    EXPECT_TRUE(await(exit_lightweight_mode()));
    EXPECT_EQ(lightweight::current_lightweight_state(), LightweightState::Normal);
    EXPECT_NE(app()->get_window("main"), nullptr);
}

TEST_F(Lightweight, TheAutomaticModeEntersAfterACloseUnlessTheWindowIsFocusedAgain) {
    constexpr auto kMinute = 20ms;
    set_lightweight_minute(kMinute);
    enable_auto_lightweight_mode();
    auto close = shell::RunEvent::window("main", shell::WindowEventKind::CloseRequested);
    auto focus = shell::RunEvent::window("main", shell::WindowEventKind::Focused, true);
    // The focus must come within the ten minutes counted from the close; a
    // round in which a loaded machine held the test back longer proves
    // nothing and is run again.
    bool judged = false;
    for (int round = 0; round < 20 && !judged; ++round) {
        const auto closed_at = std::chrono::steady_clock::now();
        handle_run_event(*app(), close);
        ASSERT_TRUE(wait_for([] { return lightweight_timer_running(); }));
        handle_run_event(*app(), focus);
        judged = std::chrono::steady_clock::now() - closed_at < 10 * kMinute;
        // Had the focus not cancelled it, the mode would be on by now.
        wait_for([] { return false; }, 20 * kMinute);
        if (!judged) {
            if (lightweight::is_in_lightweight_mode()) EXPECT_TRUE(await(exit_lightweight_mode()));
            continue;
        }
        EXPECT_FALSE(lightweight::is_in_lightweight_mode());
        EXPECT_FALSE(lightweight_timer_running());
    }
    ASSERT_TRUE(judged) << "the test never got the focus in before the timer's end";

    set_lightweight_minute(1ms);
    handle_run_event(*app(), close);
    EXPECT_TRUE(wait_for([this] { return app()->get_window("main") == nullptr; }));
    EXPECT_TRUE(lightweight::is_in_lightweight_mode());
}

}  // namespace
}  // namespace norvane::app
