// Global hotkeys on a real X display, pressed through the server's own input
// (XTest) as a user's keyboard would: every kind of key the settings accept
// reaches its handler with Shift and the other modifiers held, and the
// program's own Shift hotkeys act.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/shell/app.hpp"
#include "libs/shell/gtk/gtk_backend.hpp"
#include "libs/shell/gtk/gtk_services.hpp"
#include "src/core/hotkey/shortcut.hpp"
#include "tests/gui/desktop_session.hpp"
#include "tests/gui/keyboard.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The X server must not reset when a test's program, its last other client, ends.
const bool g_display_held = (hold_display_during_tests(), true);

// A shortcut as the settings write it, and the keys a user holds for it (X
// keysym names: modifiers first, the key last).
struct Press {
    std::string text;
    std::vector<std::string> keys;
};

// Registers each shortcut with the desktop's global shortcuts on a running
// shell, presses it and reports what did not fire (with the reason).
std::vector<std::string> unfired(const std::vector<Press>& presses) {
    std::vector<std::string> failures;
    auto built = shell::Builder().build(shell::make_gtk_backend({}), shell::AppContext{});
    if (!built) return {built.error().render()};
    auto app = *built;
    auto shortcuts = shell::make_gtk_shortcuts();
    std::thread presser;
    int code = app->run([&](shell::App& a, shell::RunEvent& event) {
        if (event.kind() != shell::RunEvent::Kind::Ready) return;
        presser = std::thread([&, weak = std::weak_ptr<shell::App>(a.shared_from_this())] {
            for (const Press& press : presses) {
                auto shortcut = hotkey::parse_shortcut(press.text);
                if (!shortcut) {
                    failures.push_back(press.text + ": " + shortcut.error().render());
                    continue;
                }
                const std::string accelerator = hotkey::accelerator(*shortcut);
                auto fired = std::make_shared<std::atomic<int>>(0);
                auto registered =
                    shortcuts->register_shortcut(accelerator, [fired](shell::ShortcutState state) {
                        if (state == shell::ShortcutState::Pressed) ++*fired;
                    });
                if (!registered) {
                    failures.push_back(press.text + ": " + registered.error().render());
                    continue;
                }
                if (!press_keys(press.keys)) {
                    failures.push_back(press.text + ": the display has no such keys");
                } else if (!wait_until([&] { return *fired > 0; }, 5s)) {
                    failures.push_back(press.text + " (" + accelerator + ") did not fire");
                }
                (void)shortcuts->unregister_shortcut(accelerator);
            }
            if (auto a = weak.lock()) a->exit(0);
        });
    });
    if (presser.joinable()) presser.join();
    if (code != 0) failures.push_back("the shell ended with " + std::to_string(code));
    return failures;
}

TEST(GlobalShortcutsOnX, EveryKindOfKeyTheSettingsAcceptFiresWhenPressed) {
    if (!virtual_display()) GTEST_SKIP() << "needs a virtual display to type on (run under xvfb-run)";
    const std::vector<Press> presses = {
        // Shift with other modifiers, and without Shift.
        {"Ctrl+Shift+G", {"Control_L", "Shift_L", "g"}},
        {"Shift+Alt+D", {"Shift_L", "Alt_L", "d"}},
        {"Super+Shift+M", {"Super_L", "Shift_L", "m"}},
        {"Ctrl+Alt+Shift+KeyK", {"Control_L", "Alt_L", "Shift_L", "k"}},
        {"Ctrl+H", {"Control_L", "h"}},
        // Digits and punctuation, whose keys give another symbol with Shift.
        {"Shift+1", {"Shift_L", "1"}},
        {"Shift+Digit7", {"Shift_L", "7"}},
        {"Shift+[", {"Shift_L", "bracketleft"}},
        {"Shift+Quote", {"Shift_L", "apostrophe"}},
        {"Shift+`", {"Shift_L", "grave"}},
        {"Shift+Slash", {"Shift_L", "slash"}},
        {"Shift+=", {"Shift_L", "equal"}},
        // Function, navigation and editing keys.
        {"Shift+F5", {"Shift_L", "F5"}},
        {"Ctrl+Shift+F12", {"Control_L", "Shift_L", "F12"}},
        {"Shift+PageUp", {"Shift_L", "Page_Up"}},
        {"Shift+ArrowLeft", {"Shift_L", "Left"}},
        {"Shift+Home", {"Shift_L", "Home"}},
        {"Shift+Delete", {"Shift_L", "Delete"}},
        {"Shift+Backspace", {"Shift_L", "BackSpace"}},
        {"Shift+Tab", {"Shift_L", "Tab"}},
        {"Shift+Enter", {"Shift_L", "Return"}},
        {"Shift+Space", {"Shift_L", "space"}},
        {"Shift+Esc", {"Shift_L", "Escape"}},
        {"Shift+PrintScreen", {"Shift_L", "Print"}},
        {"Shift+Pause", {"Shift_L", "Pause"}},
        // The keypad: its digits and decimal point are its keys' second
        // level, given with NumLock on.
        {"Shift+Num5", {"Shift_L", "KP_5"}},
        {"Shift+NumPad0", {"Shift_L", "KP_0"}},
        {"Shift+NumDecimal", {"Shift_L", "KP_Delete"}},
        {"Shift+NumAdd", {"Shift_L", "KP_Add"}},
        {"Shift+NumEnter", {"Shift_L", "KP_Enter"}},
        // Media keys.
        {"Shift+VolumeMute", {"Shift_L", "XF86AudioMute"}},
        {"Shift+MediaPlayPause", {"Shift_L", "XF86AudioPlay"}},
        {"Shift+MediaTrackNext", {"Shift_L", "XF86AudioNext"}},
    };
    for (const std::string& failure : unfired(presses)) ADD_FAILURE() << failure;
}

// A key the keyboard does not have cannot be registered, and says so.
TEST(GlobalShortcutsOnX, AKeyTheKeyboardLacksIsRefusedByName) {
    if (!virtual_display()) GTEST_SKIP() << "needs a virtual display to type on (run under xvfb-run)";
    if (display_has_key("F24")) GTEST_SKIP() << "this keyboard has an F24 key";
    const std::vector<std::string> failures = unfired({{"Shift+F24", {"Shift_L", "F24"}}});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Shift+F24: the shortcut <Shift>F24 has no key on this keyboard");
}

// The program started with Shift hotkeys in its settings: pressing them
// switches the core's mode.
TEST(GlobalHotkeys, ShiftHotkeysOfTheSettingsSwitchTheModeOfTheRunningProgram) {
    if (!virtual_display()) GTEST_SKIP() << "needs a virtual display to type on (run under xvfb-run)";
    ProgramHome home;
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.started()) << bus.output;
    fs::create_directories(home.app_home());
    std::ofstream(home.app_home() / "pallow.yaml") << "language: en\n"
                                                      "app_log_level: debug\n"
                                                      "enable_global_hotkey: true\n"
                                                      "hotkeys:\n"
                                                      "  - clash_mode_global,Ctrl+Shift+G\n"
                                                      "  - clash_mode_direct,Shift+Alt+D\n";
    const fs::path journal = home.path() / "journal.jsonl";
    const auto env = home.env({
        {"GSETTINGS_BACKEND", "keyfile"},
        // The desktop notifications of the hotkeys go to a bus of the test's own.
        {"DBUS_SESSION_BUS_ADDRESS", bus.address},
        {"NORVANE_STUB_CORE_JOURNAL", journal.string()},
    });
    const fs::path program =
        install_program(home.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env, home.path() / "app.out", home.path() / "app.err");
    const fs::path log = home.app_home() / "logs" / "latest.log";
    auto diagnostics = [&] { return read_file(log) + read_file(home.path() / "app.err"); };
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = read_file(log);
            return text.find("Core running mode changed: NotRunning -> Sidecar") != std::string::npos &&
                   text.find("Successfully registered hotkey Ctrl+Shift+G -> clash_mode_global") !=
                       std::string::npos &&
                   text.find("Successfully registered hotkey Shift+Alt+D -> clash_mode_direct") !=
                       std::string::npos &&
                   text.find(
                       "DEBUG [Hotkey] Successfully registered hotkey Ctrl+Shift+G for clash_mode_global") !=
                       std::string::npos;
        },
        90s))
        << diagnostics();

    struct ModePress {
        std::string mode;
        std::string accelerator;
        std::vector<std::string> keys;
    };
    const ModePress presses[] = {
        {"global", "<Shift><Control>g", {"Control_L", "Shift_L", "g"}},
        {"direct", "<Shift><Alt>d", {"Shift_L", "Alt_L", "d"}},
    };
    for (const ModePress& press : presses) {
        const std::string& mode = press.mode;
        ASSERT_TRUE(press_keys(press.keys)) << mode;
        EXPECT_TRUE(wait_until(
            [&] { return read_file(log).find("Hotkey pressed: " + press.accelerator) != std::string::npos; },
            30s))
            << mode;
        // The request body, as the journal line quotes it.
        const std::string sent = R"(\"mode\":\")" + mode + R"(\")";
        EXPECT_TRUE(wait_until([&] { return read_file(journal).find(sent) != std::string::npos; }, 30s))
            << mode << "\n"
            << read_file(journal) << diagnostics();
        EXPECT_TRUE(wait_until(
            [&] {
                return read_file(home.app_home() / "config.yaml").find("mode: " + mode) != std::string::npos;
            },
            30s))
            << mode << "\n"
            << read_file(home.app_home() / "config.yaml");
    }

    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0) << diagnostics();
}

}  // namespace
}  // namespace norvane::testing
