/*
 * Checks the window state at three levels: reachability and fitting on invented screens, the JSON
 * file in a temporary folder, and saving and restoring through headless windows. The table tests
 * print which case failed. The fixture sets the data folder to a temporary directory, so the last
 * test can write entries into the same file that the restoring code finds by itself. Headless
 * windows record the calls made on them, which lets that test compare their order as well as their
 * values.
 */
#include "src/app/window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/core/notify/headless_fixture.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {
namespace {

namespace fs = std::filesystem;
using shell::ScreenArea;
using shell::WindowGeometry;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WindowState, ReachableWhenTheTopStripIsOnAScreen) {
    // Two screens side by side, x from 0 to 1280 and from 1280 to 3200; the second reaches 280
    // pixels lower.
    const std::vector<ScreenArea> screens = {{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
    struct Case {
        WindowGeometry state;
        bool reachable;
    };
    // The frame's lower edge plays no part: at y 900 on the second screen the strip ends at 940,
    // inside 1080, although the frame runs to 1500. At y 790 on the first it would end at 830,
    // past 800.
    const Case cases[] = {
        {{100, 80, 800, 600}, true},     {{1500, 900, 800, 600}, true},  // on the second, larger screen
        {{1200, 10, 800, 600}, true},                                    // across both
        {{-750, 100, 800, 600}, false},                                  // only 50 pixels left on the screen
        {{100, -20, 800, 600}, false},                                   // title bar above the screen
        {{100, 790, 800, 600}, false},    // title bar below the first screen's bottom
        {{5000, 5000, 800, 600}, false},  // a screen that is gone
    };
    for (const Case& c : cases)
        EXPECT_EQ(reachable_on_screens(c.state, screens), c.reachable) << c.state.x << "," << c.state.y;
}

TEST(WindowState, EntriesAreKeptPerWindowAndADamagedFileIsReportedThenReplaced) {
    platform::testing::TempDir dir;
    const fs::path file = dir.path() / "window_state.json";
    // The star unwraps the Result, so this expects a success that holds no value.
    EXPECT_EQ(*read_window_state(file, "main"), std::nullopt);
    ASSERT_TRUE(write_window_state(file, "main", {10, 20, 900, 650, true}));
    ASSERT_TRUE(write_window_state(file, "other", {1, 2, 600, 600, false}));
    EXPECT_EQ(*read_window_state(file, "main"), (WindowGeometry{10, 20, 900, 650, true}));
    EXPECT_EQ(*read_window_state(file, "other"), (WindowGeometry{1, 2, 600, 600, false}));
    // Looks at the bits for other users; those of the group are not tested here.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next read.
    std::ofstream(file) << "{ not json";
    EXPECT_FALSE(read_window_state(file, "main"));
    // This write starts from an empty document, so the entry of "other" is gone too and only
    // "main" is read back.
    ASSERT_TRUE(write_window_state(file, "main", {10, 20, 900, 650, false}));
    EXPECT_EQ(*read_window_state(file, "main"), (WindowGeometry{10, 20, 900, 650, false}));
}

// A saved state never gives a window larger than the screen it lands on, and
// the window lies wholly on that screen.
TEST(WindowState, ARestoredStateIsFittedToItsScreen) {
    // The areas differ in size, so fitting a large frame to the wrong one shows up in the result.
    const std::vector<shell::ScreenArea> screens = {{0, 0, 1600, 1000}, {1600, 0, 1280, 800}};
    struct Case {
        const char* name;
        shell::WindowGeometry saved;
        shell::WindowGeometry placed;
        bool centre;
    };
    // In the second-screen case the frame at x 1700 has nothing on the first screen and 1180
    // pixels on the second; its width drops from 3000 to 1280, which leaves 1600 as the only
    // possible x. Near the integer limit, x + width is more than an int holds.
    const Case cases[] = {
        {"fits as saved", {200, 150, 800, 600, false}, {200, 150, 800, 600, false}, false},
        {"huge", {0, 0, 100000, 100000, false}, {0, 0, 1600, 1000, false}, false},
        {"near the integer limit", {10, 10, 2147483647, 2147483647, true}, {0, 0, 1600, 1000, true}, false},
        {"on the second screen, too wide",
         {1700, 100, 3000, 700, false},
         {1600, 100, 1280, 700, false},
         false},
        {"hanging off the right edge", {1300, 500, 800, 600, false}, {800, 400, 800, 600, false}, false},
        {"too small", {10, 10, 300, 200, false}, {10, 10, 520, 520, false}, false},
        {"off every screen", {5000, 5000, 100000, 100000, false}, {5000, 5000, 1600, 1000, false}, true},
    };
    for (const Case& c : cases) {
        FittedWindow fitted = fit_window_state(c.saved, screens);
        EXPECT_EQ(fitted.centre, c.centre) << c.name;
        EXPECT_EQ(fitted.state.width, c.placed.width) << c.name;
        EXPECT_EQ(fitted.state.height, c.placed.height) << c.name;
        EXPECT_EQ(fitted.state.maximized, c.placed.maximized) << c.name;
        // A state to be centred keeps its saved x and y, which are not used, so they are not
        // compared.
        if (!c.centre) {
            EXPECT_EQ(fitted.state.x, c.placed.x) << c.name;
            EXPECT_EQ(fitted.state.y, c.placed.y) << c.name;
        }
    }
}

class WindowStateRestore : public notify::testing::HeadlessApp {
protected:
    // data_ has to be declared before home_, whose initialiser reads its path. Destruction runs
    // the other way, so home_ goes while the folder still exists.
    platform::testing::TempDir data_;
    platform::testing::ScopedEnv home_{"XDG_DATA_HOME", data_.path().string()};
};

// Saved from one window, put back on the next; a place that is off every
// screen keeps the size and centres the window.
TEST_F(WindowStateRestore, AMovedWindowComesBackWhereItWas) {
    // The state file is written into this folder, so it has to exist before the save.
    fs::create_directories(dirs::app_home_dir().value());
    main_window()->set_geometry({200, 150, 800, 600, true});
    save_window_state(*main_window());
    // The indented dump puts a space after the colon; a compact one would not match this text.
    EXPECT_NE(read_file(dirs::app_home_dir().value() / "window_state.json").find("\"x\": 200"),
              std::string::npos);

    shell::WindowSettings settings;
    settings.label = "main-again";
    auto again = app()->create_window(settings);
    ASSERT_TRUE(again);
    auto window = std::dynamic_pointer_cast<shell::HeadlessWindow>(*again);
    // States are looked up by label, so the second window needs an entry of its own rather than
    // the one saved for the main window.
    ASSERT_TRUE(write_window_state(dirs::app_home_dir().value() / "window_state.json", "main-again",
                                   {200, 150, 800, 600, true}));
    restore_window_state(*window);
    // The list is compared whole: a missing, extra or reordered call fails the test.
    EXPECT_EQ(window->operations(),
              (std::vector<std::string>{"set_size 800x600", "set_position 200,150", "maximize"}));

    shell::WindowSettings gone;
    gone.label = "gone";
    auto moved_off = std::dynamic_pointer_cast<shell::HeadlessWindow>(*app()->create_window(gone));
    ASSERT_TRUE(write_window_state(dirs::app_home_dir().value() / "window_state.json", "gone",
                                   {4000, 3000, 300, 200, false}));
    // 4000,3000 is off the screen, so the expected calls have "center" in place of a set_position.
    restore_window_state(*moved_off);
    // Too small to use as well: the smallest usable size.
    EXPECT_EQ(moved_off->operations(), (std::vector<std::string>{"set_size 520x520", "center"}));

    // A damaged or foreign file asking for more than the screen.
    shell::WindowSettings big;
    big.label = "big";
    auto huge = std::dynamic_pointer_cast<shell::HeadlessWindow>(*app()->create_window(big));
    ASSERT_TRUE(write_window_state(dirs::app_home_dir().value() / "window_state.json", "big",
                                   {0, 0, 100000, 100000, false}));
    restore_window_state(*huge);
    // The size is cut to 1280x800, the screen expected of the headless window. The saved place
    // lies on it, so it is set and the window is not centred.
    EXPECT_EQ(huge->operations(), (std::vector<std::string>{"set_size 1280x800", "set_position 0,0"}));
}

}  // namespace
}  // namespace norvane::app
