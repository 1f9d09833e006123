/*
 * Checks the hotkey path from the settings' text to the notification. The plain tests cover
 * parsing, function names and notification texts; those on the Hotkeys fixture register shortcuts
 * with a headless shell, press them by accelerator and look at what was called and shown. A press
 * only starts tasks, so these tests poll with a ten second limit before they compare. Actions and
 * settings outlive a single test body, which is why they are put back at the end.
 */
#include "src/core/hotkey/hotkeys.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libs/i18n/i18n.hpp"
#include "libs/logging/capture.hpp"
#include "libs/shell/headless_services.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/desktop_notification.hpp"
#include "src/core/notify/headless_fixture.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::hotkey {
namespace {

using namespace std::chrono_literals;

// One result column serves both outcomes, the accelerator on success and the rendered error
// otherwise. The first two rows differ in order, case and spacing and still give
// "<Shift><Control>d", because the order of modifiers comes from accelerator and not from the
// text.
TEST(Shortcut, TextsNamingTheSameKeysShareOneAccelerator) {
    struct Case {
        std::string_view text;
        std::string result;  // the accelerator, or the failure text
    };
    // The failing rows take different exits: "Ctrl++D" has an empty middle token, "Ctrl+Shift"
    // ends without a main key, "Ctrl+D+Shift" goes on after its main key, and "Hyper" is no
    // modifier and so fails as a key name.
    const Case cases[] = {
        {"Ctrl+Shift+D", "<Shift><Control>d"},
        {"shift + control + d", "<Shift><Control>d"},
        {"CommandOrControl+Alt+F12", "<Control><Alt>F12"},
        {"Super+NumPadAdd", "<Super>KP_Add"},
        {"Ctrl+Alt+Num1", "<Control><Alt>KP_1"},
        {"ctrl+shift+p", "<Shift><Control>p"},
        {"Alt+[", "<Alt>bracketleft"},
        {"PageUp", "Page_Up"},
        {"Ctrl++D", "Found empty token while parsing hotkey: Ctrl++D"},
        {"Ctrl+Shift",
         "Invalid hotkey format: \"Ctrl+Shift\", an accelerator should have the modifiers first and only one "
         "main key, for example: \"Shift + Alt + K\""},
        {"Ctrl+D+Shift",
         "Invalid hotkey format: \"Ctrl+D+Shift\", an accelerator should have the modifiers first and only "
         "one "
         "main key, for example: \"Shift + Alt + K\""},
        {"Ctrl+Hyper",
         "Couldn't recognize \"Hyper\" as a valid key for hotkey, expected one of the known key names"},
        // Without "+" the text is one key name, taken as it stands.
        {" F5", "Couldn't recognize \" F5\" as a valid key for hotkey, expected one of the known key names"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_shortcut(c.text);
        EXPECT_EQ(parsed ? accelerator(*parsed) : parsed.error().render(), c.result) << c.text;
    }
}

// Surrounding spaces and tabs are dropped before the comparison, but letter case counts, unlike in
// shortcuts.
TEST(HotkeyFunctionName, TrimmedAndCaseSensitive) {
    EXPECT_EQ(parse_hotkey_function(" quit\t").value(), HotkeyFunction::Quit);
    EXPECT_EQ(parse_hotkey_function("toggle_tun_mode").value(), HotkeyFunction::ToggleTunMode);
    for (std::string_view bad : {"Quit", "QUIT", "", "  "}) {
        auto parsed = parse_hotkey_function(bad);
        ASSERT_FALSE(parsed) << bad;
        // The message carries the text as given, not the trimmed one, so the entry of two spaces
        // is expected back with both.
        EXPECT_EQ(parsed.error().render(), fmt::format("invalid hotkey function: {}", bad));
    }
}

TEST(HotkeyFunctionName, EachFunctionHasItsSettingsName) {
    const std::pair<HotkeyFunction, std::string_view> hotkeys[] = {
        {HotkeyFunction::OpenOrCloseDashboard, "open_or_close_dashboard"},
        {HotkeyFunction::ClashModeRule, "clash_mode_rule"},
        {HotkeyFunction::ClashModeGlobal, "clash_mode_global"},
        {HotkeyFunction::ClashModeDirect, "clash_mode_direct"},
        {HotkeyFunction::ToggleSystemProxy, "toggle_system_proxy"},
        {HotkeyFunction::ToggleTunMode, "toggle_tun_mode"},
        {HotkeyFunction::EntryLightweightMode, "entry_lightweight_mode"},
        {HotkeyFunction::ReactivateProfiles, "reactivate_profiles"},
        {HotkeyFunction::Quit, "quit"},
    };
    // function_name picks a row by the enum's value, while parsing searches by text. Checking both
    // directions catches a table row that is out of step with the enum, which parsing alone would
    // not notice.
    for (const auto& [function, text] : hotkeys) EXPECT_EQ(function_name(function), text);
    for (const auto& [function, text] : hotkeys) EXPECT_EQ(parse_hotkey_function(text).value(), function);
}

// Gives each test fresh shortcut and notification services. The test keeps its own pointers to
// them, to press keys and to read what was shown.
class Hotkeys : public notify::testing::HeadlessApp {
protected:
    void SetUp() override {
        HeadlessApp::SetUp();
        // The tests compare titles and bodies with English text, so the locale has to be fixed.
        i18n::set_current_locale("en");
        shortcuts_ = std::make_shared<shell::HeadlessShortcuts>();
        notifications_ = std::make_shared<shell::HeadlessNotifications>();
        app()->set_global_shortcuts(shortcuts_);
        app()->set_notifications(notifications_);
        (void)runtime::global().block_on(config::global_config());
    }
    void TearDown() override {
        // Tests install actions that capture their local variables by reference. Those variables
        // are gone by now, so the actions must not stay reachable for a later press.
        set_hotkey_actions({});
        HeadlessApp::TearDown();
    }

    // Waits until `count` notifications were shown.
    std::vector<shell::HeadlessNotifications::Shown> shown(std::size_t count) {
        // Stops at the count or after ten seconds and returns whatever is there, so callers still
        // have to check the size.
        auto limit = std::chrono::steady_clock::now() + 10s;
        while (notifications_->shown().size() < count && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        return notifications_->shown();
    }

    // Declared before home_, whose initializer takes its path; members are built in this order and
    // destroyed in reverse.
    platform::testing::TempDir data_;
    platform::testing::ScopedEnv home_{"XDG_DATA_HOME", data_.path().string()};
    std::shared_ptr<shell::HeadlessShortcuts> shortcuts_;
    std::shared_ptr<shell::HeadlessNotifications> notifications_;
};

// Runs four functions through the whole chain, each with the text of the settings, the accelerator
// the shell should know it by and the notification it should cause.
TEST_F(Hotkeys, APressRunsTheBoundFunctionWithItsNotification) {
    struct Case {
        std::string function;
        std::string shortcut;
        std::string accelerator;
        std::string title;
        std::string body;
    };
    std::vector<std::string> calls;
    std::mutex mutex;
    auto record = [&](std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    };
    HotkeyActions actions;
    actions.change_clash_mode = [&](std::string mode) -> runtime::Task<void> {
        record("mode " + mode);
        co_return;
    };
    // The returned flag chooses the body: false here is what the row expecting "disabled" rests
    // on, as true below is for "enabled".
    actions.toggle_system_proxy = [&]() -> runtime::Task<std::optional<bool>> { co_return false; };
    actions.toggle_tun_mode = [&]() -> runtime::Task<bool> { co_return true; };
    actions.quit = [&]() -> runtime::Task<void> {
        record("quit");
        co_return;
    };
    // The quit row uses Ctrl+Q, which acts only when the main window reports the focus.
    actions.main_window_active = [] { return true; };
    set_hotkey_actions(actions);

    const Case cases[] = {
        {"clash_mode_global", "Ctrl+Shift+G", "<Shift><Control>g", "Mode Switch", "Switched to Global."},
        {"toggle_system_proxy", "Alt+P", "<Alt>p", "System Proxy", "System proxy has been disabled."},
        {"toggle_tun_mode", "F7", "F7", "TUN Mode", "TUN mode has been enabled."},
        {"quit", "Ctrl+Q", "<Control>q", "About to Exit", "Norvane is about to exit."},
    };
    // Runs on through the cases, because the service keeps earlier notifications: after the third
    // press three are expected.
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ASSERT_TRUE(runtime::global().block_on(register_hotkey(c.shortcut, c.function)));
        ASSERT_TRUE(shortcuts_->press(c.accelerator));
        // Waiting before the next press keeps the order of the notifications, so back() belongs to
        // the current row.
        auto seen = shown(++n);
        ASSERT_EQ(seen.size(), n);
        EXPECT_EQ(seen.back().title, c.title);
        EXPECT_EQ(seen.back().body, c.body);
    }
    // The quit notification goes out before the quit action is awaited, so seeing the fourth
    // notification does not yet mean that "quit" was recorded.
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (calls.size() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(calls, (std::vector<std::string>{"mode global", "quit"}));
}

TEST_F(Hotkeys, AFailedProxySwitchShowsNothingAndATakenShortcutFails) {
    HotkeyActions actions;
    std::atomic<int> toggles{0};
    actions.toggle_system_proxy = [&]() -> runtime::Task<std::optional<bool>> {
        // Counted so that the test can tell that the action really ran; an empty notification list
        // alone would also fit a press that did nothing.
        ++toggles;
        co_return std::nullopt;
    };
    set_hotkey_actions(actions);
    // Set up before the first registration, so that its log lines are captured too.
    logging::RecordCapture capture;
    ASSERT_TRUE(runtime::global().block_on(register_hotkey("Alt+P", "toggle_system_proxy")));
    ASSERT_TRUE(shortcuts_->press("<Alt>p"));
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (toggles.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(toggles.load(), 1);
    EXPECT_TRUE(notifications_->shown().empty());

    // Makes the shell refuse this accelerator, so the failure comes from the shell and not from
    // parsing.
    shortcuts_->set_taken("<Control>t");
    EXPECT_FALSE(runtime::global().block_on(register_hotkey("Ctrl+T", "toggle_tun_mode")));
    // Fails on the function name, before the shell is asked, so the valid shortcut Ctrl+U must
    // stay unregistered.
    EXPECT_FALSE(runtime::global().block_on(register_hotkey("Ctrl+U", "toggle_tunnel")));
    EXPECT_FALSE(shortcuts_->is_registered("<Control>u"));
    // Only the shortcut the desktop took is reported as registered.
    std::vector<std::string> registered;
    // Refused attempts log a line as well, so only the success message is picked out.
    for (const std::string& line : capture.messages(logging::Level::Debug))
        if (line.find("Successfully registered hotkey") != std::string::npos) registered.push_back(line);
    EXPECT_EQ(registered, std::vector<std::string>{
                              "[Hotkey] Successfully registered hotkey Alt+P for toggle_system_proxy"});
}

// Quit on a Q key acts only while the main window has the focus, even with
// global hotkeys switched off; quit on another key is an ordinary hotkey.
TEST_F(Hotkeys, QuitOnQActsOnlyOnTheFocusedMainWindow) {
    std::atomic<int> quits{0};
    std::atomic<bool> focused{false};
    std::atomic<int> focus_checks{0};
    HotkeyActions actions;
    actions.quit = [&]() -> runtime::Task<void> {
        ++quits;
        co_return;
    };
    actions.main_window_active = [&] {
        // The answer is read before the check is counted. Once the test sees the count, a new
        // value of `focused` can no longer change this answer.
        bool answer = focused.load();
        ++focus_checks;
        return answer;
    };
    set_hotkey_actions(actions);
    ASSERT_TRUE(runtime::global().block_on(register_hotkey("Ctrl+Q", "quit")));
    // Same function on another key: it takes the ordinary path and does not depend on the focus
    // while global hotkeys are on.
    ASSERT_TRUE(runtime::global().block_on(register_hotkey("Ctrl+Shift+X", "quit")));
    // Returns the real count, so a timeout or a surplus quit shows up in the comparison. With n at
    // 0 it returns at once.
    auto wait_for = [&](int n) {
        auto limit = std::chrono::steady_clock::now() + 10s;
        while (quits.load() < n && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        return quits.load();
    };
    // A Q press asks for the focus later, on a task of its own: the next
    // step may change the focus only once it has asked.
    auto wait_for_check = [&](int n) {
        auto limit = std::chrono::steady_clock::now() + 10s;
        while (focus_checks.load() < n && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        return focus_checks.load();
    };
    int checks = 0;
    struct Step {
        const char* name;
        const char* accelerator;
        bool focused;
        bool global;
        // Running total over all steps, not the number for this step.
        int quits_after;
    };
    // A press that must do nothing is followed by one that must act, so a
    // wrong quit shows up in the count.
    const Step steps[] = {
        {"Q, window not focused", "<Control>q", false, true, 0},
        {"other key, window not focused", "<Shift><Control>x", false, true, 1},
        {"Q, window focused", "<Control>q", true, true, 2},
        {"Q, focused, global hotkeys off", "<Control>q", true, false, 3},
    };
    for (const Step& step : steps) {
        focused = step.focused;
        auto settings = runtime::global().block_on(config::Config::pallow());
        settings.edit_draft([&](config::IPallow& p) { p.enable_global_hotkey = step.global; });
        // Committed before the press, because the handler's task reads the committed settings and
        // not the draft.
        settings.commit();
        ASSERT_TRUE(shortcuts_->press(step.accelerator)) << step.name;
        // Only Q presses ask for the focus in these steps: the other key is pressed with global
        // hotkeys on, where the question is skipped. The total of checks therefore ends at 3 for
        // four presses.
        if (std::string_view(step.accelerator) == "<Control>q") {
            ++checks;
            EXPECT_EQ(wait_for_check(checks), checks) << step.name;
        }
        EXPECT_EQ(wait_for(step.quits_after), step.quits_after) << step.name;
    }
    auto settings = runtime::global().block_on(config::Config::pallow());
    // Back to unset, which counts as on, so later tests don't inherit the switch of the last step.
    settings.edit_draft([](config::IPallow& p) { p.enable_global_hotkey.reset(); });
    settings.commit();
}

// With the switch off, fast focus changes of the main window register and
// remove the keys in their order: after the last focus-out nothing is held.
TEST_F(Hotkeys, FastFocusChangesLeaveNoKeyGrabbedAfterTheLastFocusOut) {
    auto settings = runtime::global().block_on(config::Config::pallow());
    settings.edit_draft([](config::IPallow& p) {
        // Has to be an explicit false: with the switch unset or true a focus change does nothing,
        // and the test would pass without registering a key.
        p.enable_global_hotkey = false;
        p.hotkeys =
            std::vector<std::string>{"quit,Ctrl+Shift+X", "clash_mode_rule,F5", "toggle_tun_mode,Alt+T"};
    });
    settings.commit();
    // Each round queues ten pairs of focus in and out, 400 changes in all, so new changes arrive
    // both while a drain is running and after one has ended.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 10; ++i) {
            queue_hotkeys_focus_change(true);
            queue_hotkeys_focus_change(false);
        }
        auto limit = std::chrono::steady_clock::now() + 10s;
        while (hotkeys_focus_changes_pending() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        // Must hold before the keys are compared; a refresh still running could register or remove
        // some meanwhile.
        ASSERT_FALSE(hotkeys_focus_changes_pending());
        EXPECT_EQ(shortcuts_->registered(), std::vector<std::string>{}) << "round " << round;
    }
    // Focused last: every key is held.
    queue_hotkeys_focus_change(false);
    queue_hotkeys_focus_change(true);
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (hotkeys_focus_changes_pending() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    // One for each entry of the configured list. Without this half, a queue that never registered
    // anything would pass the rounds above.
    EXPECT_EQ(shortcuts_->registered().size(), 3u);
    (void)unregister_all_hotkeys();
    settings.edit_draft([](config::IPallow& p) {
        p.enable_global_hotkey.reset();
        p.hotkeys.reset();
    });
    settings.commit();
}

TEST(DesktopNotification, TogglesPickTheirBodyAndTheModeFillsEveryPlaceholder) {
    i18n::set_current_locale("en");
    using Kind = notify::NotificationEvent::Kind;
    // The last field picks between the ".on" and ".off" texts. The expected body comes from the
    // same translation key, so rewording the text does not break the test.
    EXPECT_EQ(notify::notification_text({Kind::SystemProxyToggled, {}, true}).body,
              i18n::translate("notifications.systemProxyToggled.on"));
    EXPECT_EQ(notify::notification_text({Kind::TunModeToggled, {}, false}).body,
              i18n::translate("notifications.tunModeToggled.off"));
    EXPECT_EQ(notify::notification_text({Kind::ClashModeChanged, "Direct"}).body, "Switched to Direct.");
}

}  // namespace
}  // namespace norvane::hotkey
