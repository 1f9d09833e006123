/*
 * Tests the main window's operations, its look and size rules and the update splash, mostly
 * against a headless desktop. The test thread plays the main thread: it starts an operation on the
 * task executor and runs the backend's queue until the answer arrives, because window work would
 * otherwise stay queued. The rate limit's clock and the lightweight state belong to the whole
 * process, so the tests replace the clock and put both back afterwards.
 */
#include "src/app/main_window.hpp"

#include <gtest/gtest.h>

#include "src/core/lightweight/lightweight_state.hpp"
#include "src/core/notify/headless_fixture.hpp"
#include "src/app/settings_patch.hpp"
#include "src/app/setup.hpp"
#include "src/app/update_services.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::app {
namespace {

using namespace std::chrono_literals;
using R = WindowOperationResult;

// Steps through the limit: 1,000,000 is accepted, 1,000,100 is refused, 1,000,625 is accepted
// exactly at the gap's end, and 995,625 is accepted because it lies before the last operation.
TEST(WindowRateLimit, OneOperationPer625Milliseconds) {
    std::int64_t now = 1'000'000;
    set_window_clock([&] { return now; });
    EXPECT_TRUE(window_operation_allowed());
    now += 100;
    EXPECT_FALSE(window_operation_allowed());
    now += 525;
    EXPECT_TRUE(window_operation_allowed());
    now -= 5'000;  // the clock was set back
    EXPECT_TRUE(window_operation_allowed());
    // The clock refers to the local now, so it must be removed before the test returns.
    set_window_clock({});
}

class MainWindow : public notify::testing::HeadlessApp {
protected:
    void SetUp() override {
        HeadlessApp::SetUp();
        // Each reading moves the clock on by 1000 ms, more than the 625 ms gap, so operations that
        // follow one another in a test are not refused.
        set_window_clock([this] { return now_ += 1000; });
    }
    // Declared before home_, whose initializer uses its path.
    platform::testing::TempDir data_;
    platform::testing::ScopedEnv home_{"XDG_DATA_HOME", data_.path().string()};
    void TearDown() override {
        // The installed clock captures this fixture and must not outlive it.
        set_window_clock({});
        lightweight::store_lightweight_state(lightweight::LightweightState::Normal);
        HeadlessApp::TearDown();
    }
    // Runs an operation to its end while serving the main thread's queue; waiting on the future
    // alone would hang, since on_main's work is run by this very thread.
    R run(runtime::Task<R> task) {
        auto result =
            boost::asio::co_spawn(runtime::global().task_executor(), std::move(task), boost::asio::use_future);
        auto end = std::chrono::steady_clock::now() + 10s;
        while (result.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < end)
            backend().run_pending();
        return result.get();
    }
    std::int64_t now_ = 1'000'000;
};

// The desktop ending with the work still queued answers the waiting caller
// instead of leaving it, and with it the program's exit, hanging.
TEST_F(MainWindow, AnOperationTheEndingDesktopDropsAnswersFailed) {
    // Started directly and not through run, which would execute the queued work before the desktop
    // could drop it.
    auto pending = boost::asio::co_spawn(runtime::global().task_executor(), hide_main_window(),
                                         boost::asio::use_future);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (backend().queued() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    // At least the hide's work; background work other tests of the process
    // left running may post an event to the page as well. The desktop ends
    // before the check, so that a failure leaves no caller waiting.
    const std::size_t queued = backend().queued();
    // Dropping the work destroys the only promise, so the waiting get() throws future_error and
    // on_main answers its fallback.
    backend().shutdown();
    ASSERT_GE(queued, 1u);
    // A bounded wait, so that a caller left hanging shows up as a failure and not as a stuck test.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get(), R::Failed);
}

TEST_F(MainWindow, TheToggleHidesAVisibleWindowAndBringsBackAHiddenOne) {
    auto window = main_window();
    // The state reads Minimized, so the toggle takes the activate path and answers Shown.
    window->set_minimized(true);
    EXPECT_EQ(run(toggle_main_window_result()), R::Shown);
    auto ops = window->operations();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "unminimize"), ops.end());
    EXPECT_TRUE(window->is_visible());

    // Shown and focused: showing again has nothing to do.
    window->set_minimized(false);
    window->set_focused(true);
    // NoAction comes from the window's state here and not from the rate limit, as the fixture's
    // clock has moved on far enough.
    EXPECT_EQ(run(show_main_window()), R::NoAction);

    // Visible without the focus: hidden through a close request, as the user's own close.
    window->set_focused(false);
    EXPECT_EQ(run(toggle_main_window_result()), R::Hidden);
    ops = window->operations();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "request_close"), ops.end());

    // Without a run-event handler here the close is not prevented: the window goes.
    backend().run_pending();
    EXPECT_EQ(app()->get_window("main"), nullptr);
    // With the window gone the same toggle builds a new one and answers Created.
    EXPECT_EQ(run(toggle_main_window_result()), R::Created);
    EXPECT_NE(app()->get_window("main"), nullptr);
    EXPECT_EQ(run(destroy_main_window()), R::Destroyed);
    backend().run_pending();
    // Nothing is left to destroy, which counts as Failed and not as NoAction.
    EXPECT_EQ(run(destroy_main_window()), R::Failed);
}

TEST_F(MainWindow, TooSoonAfterAShowTheToggleDoesNothing) {
    // A stopped clock, later than any time an earlier run of this test left
    // with the process-wide rate limit.
    static std::int64_t stopped_at = 5'000'000;
    // Moves on by 10,000 ms for each run in the process: the first stops the clock at 5,010,000, a
    // repeated one at 5,020,000, so the show is always far enough from the last accepted
    // operation.
    stopped_at += 10'000;
    set_window_clock([at = stopped_at] { return at; });
    EXPECT_EQ(run(show_main_window()), R::Shown);
    // The clock still reads the time of the show, which is neither before it nor 625 ms after it.
    // A toggle let through would have found the window visible and answered Hidden.
    EXPECT_EQ(run(toggle_main_window_result()), R::NoAction);
}

TEST(MainWindowLook, OnlyExactLightOrDarkSetsTheWindowTheme) {
    struct Case {
        std::optional<std::string> theme_mode;
        std::string mode;
        shell::Rgba background;
        std::optional<shell::Theme> theme;
    };
    const shell::Rgba light{0xF5, 0xF5, 0xF5, 0xFF};
    const shell::Rgba dark{0x2E, 0x30, 0x3D, 0xFF};
    // The match is exact, so "Dark" with a capital is treated like a missing setting: the mode is
    // "system", the background is the dark one and the window theme stays unset.
    const Case cases[] = {
        {"light", "light", light, shell::Theme::Light},
        {"dark", "dark", dark, shell::Theme::Dark},
        {"Dark", "system", dark, std::nullopt},
        {std::nullopt, "system", dark, std::nullopt},
    };
    for (const Case& c : cases) {
        MainWindowTheme look = main_window_theme(c.theme_mode);
        EXPECT_EQ(look.mode, c.mode) << c.theme_mode.value_or("-");
        EXPECT_EQ(look.background, c.background) << c.theme_mode.value_or("-");
        EXPECT_EQ(look.window_theme, c.theme) << c.theme_mode.value_or("-");
        EXPECT_NE(main_window_init_script(look.mode).find("window.__PALLOW_INITIAL_THEME_MODE = \"" + c.mode +
                                                          "\""),
                  std::string::npos);
    }
}

TEST_F(MainWindow, CreationFollowsTheSettingsAndIsSkippedWhenNotWanted) {
    // The fixture starts with a main window, which has to go before creation can be observed.
    ASSERT_EQ(run(destroy_main_window()), R::Destroyed);
    backend().run_pending();
    // Does the work of run for a task that answers a bool.
    auto created = [this](bool should_create) {
        auto result = boost::asio::co_spawn(runtime::global().task_executor(), create_main_window(should_create),
                                            boost::asio::use_future);
        while (result.wait_for(1ms) != std::future_status::ready) backend().run_pending();
        return result.get();
    };
    EXPECT_FALSE(created(false));
    EXPECT_EQ(app()->get_window("main"), nullptr);

    config::IPallow patch;
    patch.theme_mode = "dark";
    patch.start_page = "/profile";
    // Applied before the creation, because create_main_window reads the settings when it runs.
    ASSERT_TRUE(runtime::global().block_on(patch_settings_with_effects(patch, false)));
    EXPECT_TRUE(created(true));
    auto window = std::dynamic_pointer_cast<shell::HeadlessWindow>(app()->get_window("main"));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->settings().url_path, "/profile");
    EXPECT_EQ(window->settings().theme, shell::Theme::Dark);
    // Creation leaves the window hidden; showing it is a separate step.
    EXPECT_FALSE(window->is_visible());
    EXPECT_NE(window->settings().initialization_script.find("\"dark\""), std::string::npos);

    // A start page that is not one of the front-end's own routes opens "/".
    patch.start_page = "https://example.com/";
    ASSERT_TRUE(runtime::global().block_on(patch_settings_with_effects(patch, false)));
    // The window built above keeps its old settings, so it has to be replaced for the new start
    // page to show.
    ASSERT_EQ(run(destroy_main_window()), R::Destroyed);
    backend().run_pending();
    EXPECT_TRUE(created(true));
    EXPECT_EQ(
        std::dynamic_pointer_cast<shell::HeadlessWindow>(app()->get_window("main"))->settings().url_path,
        "/");
}

TEST_F(MainWindow, ATooSmallWindowGetsItsUsableSizeBack) {
    struct Case {
        double width, height;
        bool resized;
    };
    // One side below 520 is enough: 519 x 800 fails on its width and 800 x 300 on its height,
    // while 520 x 520 sits exactly on the limit and is left alone.
    const Case cases[] = {{519, 800, true}, {800, 300, true}, {520, 520, false}};
    int n = 0;
    for (const Case& c : cases) {
        shell::WindowSettings settings;
        // Each case gets a label of its own, sized0 to sized2, since the earlier windows are still
        // open.
        settings.label = "sized" + std::to_string(n++);
        settings.width = c.width;
        settings.height = c.height;
        auto made = app()->create_window(settings);
        ASSERT_TRUE(made);
        ensure_main_window_size(**made);
        auto ops = std::dynamic_pointer_cast<shell::HeadlessWindow>(*made)->operations();
        // The recorded operations are checked and not the resulting size, so a window that needed
        // no change must also show no attempt at one.
        bool resized = std::find(ops.begin(), ops.end(), "set_size 940x700") != ops.end();
        bool centred = std::find(ops.begin(), ops.end(), "center") != ops.end();
        EXPECT_EQ(resized, c.resized) << c.width << "x" << c.height;
        EXPECT_EQ(centred, c.resized) << c.width << "x" << c.height;
    }
}

// The splash shown while a downloaded update installs at start: its own
// small window, the version as text (never markup), gone when closed.
class UpdateSplashWindow : public notify::testing::HeadlessApp {};

TEST_F(UpdateSplashWindow, ShowsTheVersionAndGoesAwayWhenClosed) {
    auto splash = make_update_splash(app());
    splash->show("2.6.0+<b>7");
    // The splash window appears only once the main thread's queue has run, so the test serves the
    // queue until it is there.
    ASSERT_TRUE(backend().run_until([&] { return app()->get_window("update-splash") != nullptr; }, 5000ms));
    auto window = std::dynamic_pointer_cast<shell::HeadlessWindow>(app()->get_window("update-splash"));
    ASSERT_TRUE(window);
    ASSERT_EQ(window->scripts().size(), 1u);
    const std::string script = window->scripts().front();
    EXPECT_NE(script.find("Installing Update..."), std::string::npos);
    // The plus sign arrives as a dot and the angle brackets as entities, so the tag in the version
    // is displayed as text.
    EXPECT_NE(script.find("v2.6.0.&lt;b&gt;7"), std::string::npos);
    splash->close();
    EXPECT_TRUE(backend().run_until([&] { return app()->get_window("update-splash") == nullptr; }, 5000ms));
}

}  // namespace
}  // namespace norvane::app
