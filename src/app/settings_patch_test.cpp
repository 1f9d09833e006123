/*
 * Exercises the settings transaction and its single effects against a real configuration store in
 * a temporary home folder. Fake hooks stand in for the core manager, tray and hotkeys; they record
 * calls or fail on purpose, and the tests then compare the memory documents, the files and the
 * recorded calls. The store belongs to the process, so values committed by one test are still
 * there for the next, and tests compare with a state taken beforehand or set the fields they need.
 * Both fixtures reset the hooks afterwards.
 */
#include "src/app/settings_patch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "libs/i18n/i18n.hpp"
#include "libs/logging/capture.hpp"
#include "libs/logging/logger.hpp"
#include "src/config/config.hpp"
#include "src/core/hotkey/hotkeys.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/platform/testing/temp_home.hpp"
#include "tests/support/test-isolation/fresh_process.hpp"

namespace norvane::app {
namespace {

namespace fs = std::filesystem;
using E = ConfigEffect;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

using platform::testing::read_file;
using platform::testing::run;
using platform::testing::write_file;

// Pins the table from fields to effects. Several rows set false or an empty list to show that
// presence alone counts.
TEST(SettingsUpdateFlags, EachSetFieldAddsItsCodesWhateverItsValue) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*set)(config::IPallow&);
        ConfigEffects codes;
    };
    const Case cases[] = {
        {"theme only", [](config::IPallow& p) { p.theme_mode = "dark"; }, {}},
        {"log level", [](config::IPallow& p) { p.app_log_level = "debug"; }, {E::LogLevel}},
        {"log count", [](config::IPallow& p) { p.app_log_max_count = 3; }, {E::LogRotation}},
        {"language",
         [](config::IPallow& p) { p.language = "en"; },
         {E::Language, E::TrayMenu, E::TrayTooltip}},
        {"system proxy off",
         [](config::IPallow& p) { p.enable_system_proxy = false; },
         {E::SystemProxy, E::TrayMenu, E::TrayIcon, E::TrayTooltip}},
        {"tun",
         [](config::IPallow& p) { p.enable_tun_mode = true; },
         {E::ReloadCore, E::TrayMenu, E::TrayIcon, E::TrayTooltip}},
        {"pac", [](config::IPallow& p) { p.pac_file_content = "x"; }, {E::SystemProxy}},
        {"ports", [](config::IPallow& p) { p.pallow_socks_enabled = false; }, {E::RestartCore}},
        {"hotkeys and launch",
         [](config::IPallow& p) {
             // An empty list is still a set field: it means removing the hotkeys, so the effect
             // must run.
             p.hotkeys = std::vector<std::string>{};
             p.enable_auto_launch = false;
         },
         {E::AutoLaunch, E::Hotkeys, E::TrayMenu}},
        {"tray icon", [](config::IPallow& p) { p.tun_tray_icon = true; }, {E::TrayIcon}},
        {"tray click", [](config::IPallow& p) { p.tray_event = "main_window"; }, {E::TrayClickBehavior}},
        {"lightweight",
         [](config::IPallow& p) { p.enable_auto_light_weight_mode = false; },
         {E::LightweightMode}},
    };
    for (const Case& c : cases) {
        config::IPallow patch;
        c.set(patch);
        // Both sides are ordered sets, so the order in which a row lists its codes does not
        // matter. The row's name is printed on a mismatch.
        EXPECT_EQ(collect_settings_update_flags(patch), c.codes) << c.name;
    }
}

// One home folder for the process-wide configuration store.
const fs::path& store_home() {
    // Function statics: the folder is made on the first call and stays until the process ends, and
    // it is declared before the path that is derived from it.
    static TempDir data;
    static fs::path home = [] {
        fs::path h = data.path() / "com.norvane.pallow";
        // The base and runtime files start with the same port, 7000, so a later 7001 shows which
        // file was rewritten.
        write_file(h / "config.yaml", "mixed-port: 7000\n");
        write_file(h / "pallow.yaml", "language: en\n");
        write_file(h / "quorvel.yaml", "mixed-port: 7000\n");
        return h;
    }();
    return home;
}

// Runs whole patches through the transaction. The environment members are set before SetUp and the
// test body, so the store resolves its paths inside the temporary folder.
class SettingsPatch : public ::testing::Test {
protected:
    static const fs::path& home() { return store_home(); }
    // The parent is used because the application's own folder is the last part of home().
    ScopedEnv env_{"XDG_DATA_HOME", home().parent_path().string()};
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", home().parent_path().string()};

    // The list of current hotkeys is process state; starting from an empty one makes each test's
    // registrations predictable.
    void SetUp() override { hotkey::set_current_hotkeys({}); }
    // Hooks often capture locals of a test by reference, so they must not stay installed for the
    // next test.
    void TearDown() override { set_settings_effect_hooks({}); }

    // Reads the committed document, not a draft, so a change shows up here just after a successful
    // transaction.
    static std::shared_ptr<const config::IPallow> committed() {
        return run(config::Config::pallow()).committed();
    }

    // Goes through the same entry as a settings change, so the effects are derived from the fields
    // that are set.
    static Status patch_settings(config::IPallow patch, bool save = true) {
        return run(patch_settings_with_effects(std::move(patch), save));
    }
};

// theme_mode calls for no effect, which leaves the merge, the save and the commit as the parts
// under test.
TEST_F(SettingsPatch, APatchWithoutEffectsIsSavedAndCommitted) {
    config::IPallow patch;
    patch.theme_mode = "dark";
    ASSERT_TRUE(patch_settings(patch));
    EXPECT_EQ(committed()->theme_mode, "dark");
    EXPECT_NE(read_file(home() / "pallow.yaml").find("theme_mode: dark"), std::string::npos);

    // Not saved: memory changes, the file does not.
    std::string before = read_file(home() / "pallow.yaml");
    patch.theme_mode = "light";
    // With save_file false the commit still happens, so memory says "light" while the file keeps
    // "dark".
    ASSERT_TRUE(patch_settings(patch, false));
    EXPECT_EQ(committed()->theme_mode, "light");
    EXPECT_EQ(read_file(home() / "pallow.yaml"), before);
}

// The only failing step is the proxy hook. It runs after the snapshot and the merge, so the test
// covers dropping the draft as well as restoring the files.
TEST_F(SettingsPatch, AFailingEffectLeavesDocumentsAndFilesAsTheyWere) {
    SettingsEffectHooks hooks;
    hooks.apply_system_proxy = [](bool) -> runtime::Task<Status> { co_return fail("proxy write refused"); };
    set_settings_effect_hooks(hooks);
    // The three files are joined into one string, so a change in any of them fails the comparison
    // below.
    std::string files_before = read_file(home() / "pallow.yaml") + read_file(home() / "config.yaml") +
                               read_file(home() / "quorvel.yaml");
    auto before = committed();

    config::IPallow patch;
    patch.enable_system_proxy = true;
    Status result = patch_settings(patch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "proxy write refused");
    // Compares pointers: the very same object must still be committed, not just one with equal
    // content.
    EXPECT_EQ(committed(), before);
    // A leftover draft would be picked up by the next patch or by an effect that reads the latest
    // settings.
    EXPECT_FALSE(run(config::Config::pallow()).has_draft());
    EXPECT_EQ(read_file(home() / "pallow.yaml") + read_file(home() / "config.yaml") +
                  read_file(home() / "quorvel.yaml"),
              files_before);
}

// Records the order of the effects first, then lets the tray menu fail once for a settings change
// and once for a base-configuration change.
TEST_F(SettingsPatch, EffectsRunInAscendingOrderAndTrayFailuresOnlyPassForBaseConfig) {
    std::vector<std::string> order;
    bool tray_fails = false;
    SettingsEffectHooks hooks;
    hooks.register_hotkey = [&](std::string shortcut, std::string) -> runtime::Task<Status> {
        order.push_back("hotkey " + shortcut);
        co_return Status{};
    };
    // Needed although nothing is recorded: with just one of the two hotkey hooks set, both would
    // be replaced by the real global hotkeys.
    hooks.unregister_hotkey = [](std::string) -> Status { return {}; };
    hooks.update_tray_menu = [&]() -> runtime::Task<Status> {
        order.push_back("tray menu");
        if (tray_fails) co_return fail("no tray");
        co_return Status{};
    };
    hooks.set_auto_lightweight = [&](bool on) { order.push_back(on ? "lightweight on" : "lightweight off"); };
    set_settings_effect_hooks(hooks);

    config::IPallow patch;
    // The fields are set in the reverse of the expected order, to show that the enum values decide
    // it and not the patch.
    patch.enable_auto_light_weight_mode = true;
    patch.hotkeys = std::vector<std::string>{"open_or_close_dashboard,Ctrl+Shift+D"};
    ASSERT_TRUE(patch_settings(patch));
    // Hotkeys is 5, TrayMenu 6 and LightweightMode 10. The hotkey field asks for the tray menu
    // too, which explains the middle entry.
    EXPECT_EQ(order, (std::vector<std::string>{"hotkey Ctrl+Shift+D", "tray menu", "lightweight on"}));
    EXPECT_EQ(hotkey::current_hotkeys(), *patch.hotkeys);

    // The installed hook captured this flag by reference, so flipping it changes the hook without
    // installing it again.
    tray_fails = true;
    config::IPallow tray_only;
    tray_only.tray_inline_outbound_modes = true;
    // For a settings change the tray failure is final, and the field must not reach the committed
    // document.
    EXPECT_FALSE(patch_settings(tray_only));
    EXPECT_NE(committed()->tray_inline_outbound_modes, std::optional<bool>(true));

    // Starts capturing just before the patch whose skipped tray failure should appear in the log.
    logging::RecordCapture capture;
    ConfigPatch base;
    base.kind = ConfigPatch::Kind::BaseConfig;
    base.base_config.insert("mode", "global");
    // Effects are named by hand here, since collect_settings_update_flags derives them from
    // settings fields only.
    base.effects = {E::TrayMenu};
    ASSERT_TRUE(run(patch_pallow_settings(base)));
    EXPECT_EQ(*run(config::Config::clash()).committed()->find("mode"), values::YamlValue("global"));
    EXPECT_NE(read_file(home() / "config.yaml").find("mode: global"), std::string::npos);
    bool logged = false;
    // Looks for the message among all records, because other code may log during the same patch.
    for (const auto& r : capture.records()) logged = logged || r.message == "[[Tray]] no tray";
    EXPECT_TRUE(logged);
}

// A document kept elsewhere through a link of the user's that no save can
// write through (its folder not there yet): a patch that would save it is
// refused with the one line naming the link before any effect runs, so the
// desktop's proxy is not turned on for a setting that is gone at the next
// start; nothing changes in memory or on disk. A patch that saves nothing
// runs as before.
TEST_F(SettingsPatch, APatchNoSaveCanKeepIsRefusedBeforeAnyEffect) {
    struct Case {
        const char* what;
        const char* file;  // the document made a link into a missing folder
        ConfigPatch patch;
        bool refused;
    };
    // Builds the same proxy change twice, differing just in save_file, so the refusal can be
    // traced to the save alone.
    auto settings_patch = [](bool save) {
        ConfigPatch p;
        p.settings.enable_system_proxy = true;
        p.effects = collect_settings_update_flags(p.settings);
        p.save_file = save;
        return p;
    };
    ConfigPatch base;
    base.kind = ConfigPatch::Kind::BaseConfig;
    base.base_config.insert("mode", "direct");
    // The proxy effect is added so that the recording hook would notice if the refusal came too
    // late.
    base.effects = {E::SystemProxy};
    const Case cases[] = {
        {"settings saved", "pallow.yaml", settings_patch(true), true},
        {"settings not saved", "pallow.yaml", settings_patch(false), false},
        {"base configuration", "config.yaml", base, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<bool> applied;
        SettingsEffectHooks hooks;
        // Records the switch it is given; an empty list afterwards proves that no effect ran.
        hooks.apply_system_proxy = [&](bool on) -> runtime::Task<Status> {
            applied.push_back(on);
            co_return Status{};
        };
        set_settings_effect_hooks(hooks);
        const fs::path document = home() / c.file;
        const fs::path kept = home() / (std::string(c.file) + ".kept");
        // This folder is never created, which is what makes the link below impossible to write
        // through.
        const fs::path missing = home().parent_path() / "not-mounted";
        // The real document is moved aside and a dangling link takes its place, so the check meets
        // the link at the document's own path.
        fs::rename(document, kept);
        fs::create_symlink(missing / c.file, document);
        // Restores the document at the end of each round, also when an ASSERT returns early or the
        // loop continues; otherwise later tests would find the broken link.
        struct PutBack {
            fs::path document, kept;
            ~PutBack() {
                fs::remove(document);
                fs::rename(kept, document);
            }
        } put_back{document, kept};
        auto settings_before = committed();
        auto base_before = run(config::Config::clash()).committed();

        Status result = run(patch_pallow_settings(c.patch));
        // symlink_status looks at the link itself without following it, so this holds although the
        // target does not exist.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(document)));
        // The refusal must not create the missing folder as a side effect.
        EXPECT_FALSE(fs::exists(missing));
        if (!c.refused) {
            ASSERT_TRUE(result) << result.error().render();
            EXPECT_EQ(applied, std::vector<bool>{true});
            EXPECT_EQ(committed()->enable_system_proxy, std::optional<bool>(true));
            // Turns the switch off again, so the next case starts without the proxy. It is not
            // saved, because the document is still the dangling link at this point.
            config::IPallow off;
            off.enable_system_proxy = false;
            EXPECT_TRUE(patch_settings(off, false));
            continue;
        }
        ASSERT_FALSE(result);
        // Argument 0 is the link, 1 the missing folder and 2 the file name; folder and name
        // together form the link's target.
        EXPECT_EQ(result.error().render(),
                  fmt::format("\"{0}\" is a link that leads to {1}/{2}, whose folder {1} is not there: the "
                              "file is not written through it, and the link is kept; make {1} (or mount what "
                              "belongs there), or remove the link",
                              document.string(), missing.string(), c.file));
        EXPECT_TRUE(applied.empty());
        // Again pointer comparisons: neither document may have been replaced, not even by an equal
        // one.
        EXPECT_EQ(committed(), settings_before);
        EXPECT_EQ(run(config::Config::clash()).committed(), base_before);
        EXPECT_FALSE(run(config::Config::pallow()).has_draft());
        EXPECT_FALSE(run(config::Config::clash()).has_draft());
    }
}

// The claim is refused by the hook, so the patch must end at once with that message and must not
// touch the slot.
TEST_F(SettingsPatch, OneUpdateAtATime) {
    SettingsEffectHooks hooks;
    hooks.try_begin_update = []() -> Status { return fail("configuration update is already running"); };
    // Being called at all is the error: a release without a claim would free the slot while its
    // real holder is still working.
    hooks.release_update = [] { ADD_FAILURE() << "released a slot it never claimed"; };
    set_settings_effect_hooks(hooks);
    config::IPallow patch;
    patch.theme_mode = "system";
    Status result = patch_settings(patch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "configuration update is already running");
}

// A restart that committed a new running configuration keeps its file when a
// later effect fails; the other two files go back.
TEST_F(SettingsPatch, ARuntimeCommittedByARestartSurvivesTheRollback) {
    SettingsEffectHooks hooks;
    // Plays the core manager's part: commits a runtime document and writes its file in the middle
    // of the transaction.
    hooks.restart_core = []() -> runtime::Task<Status> {
        auto doc = co_await config::Config::runtime();
        // An empty edit is enough, because the rollback looks for a newly committed document and
        // not for changed content.
        doc.edit_draft([](config::IRuntime&) {});
        doc.commit();
        // Written after the snapshot was taken, so a full restore would bring 7000 back and be
        // noticed.
        write_file(home() / "quorvel.yaml", "mixed-port: 7001\n");
        co_return Status{};
    };
    // Fails after the restart has succeeded, since Hotkeys is 5 and RestartCore is 0.
    hooks.register_hotkey = [](std::string, std::string) -> runtime::Task<Status> {
        co_return fail("shortcut taken");
    };
    hooks.unregister_hotkey = [](std::string) -> Status { return {}; };
    set_settings_effect_hooks(hooks);
    std::string settings_before = read_file(home() / "pallow.yaml");

    config::IPallow patch;
    // The port field calls for the restart and the hotkeys field for the failing registration, so
    // one patch covers both.
    patch.pallow_mixed_port = 7001;
    patch.hotkeys = std::vector<std::string>{"quit,Ctrl+Q"};
    Status result = patch_settings(patch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "shortcut taken");
    // The runtime file is kept because its configuration was committed, while the settings file
    // and the committed settings return to the state before the patch.
    EXPECT_EQ(read_file(home() / "quorvel.yaml"), "mixed-port: 7001\n");
    EXPECT_EQ(read_file(home() / "pallow.yaml"), settings_before);
    EXPECT_NE(committed()->pallow_mixed_port, std::optional<std::uint16_t>(7001));
}

// A failed hotkey update puts back what it changed, so the registrations
// match the settings that stay.
TEST_F(SettingsPatch, AFailedHotkeyUpdateUndoesItsOwnSteps) {
    // Mirrors what the desktop would hold: the hooks insert and erase here, so the end state can
    // be compared directly.
    std::set<std::string> registered;
    SettingsEffectHooks hooks;
    hooks.register_hotkey = [&](std::string shortcut, std::string) -> runtime::Task<Status> {
        // F9 is the one shortcut that is refused, which allows a failure after another
        // registration has succeeded.
        if (shortcut == "F9") co_return fail("F9 is taken");
        registered.insert(shortcut);
        co_return Status{};
    };
    hooks.unregister_hotkey = [&](std::string shortcut) -> Status {
        registered.erase(shortcut);
        return {};
    };
    set_settings_effect_hooks(hooks);

    config::IPallow first;
    first.hotkeys = std::vector<std::string>{"quit,Ctrl+Q", "toggle_tun_mode,Ctrl+T"};
    ASSERT_TRUE(patch_settings(first));
    // Both entries are new against the empty list from SetUp, so both are registered.
    EXPECT_EQ(registered, (std::set<std::string>{"Ctrl+Q", "Ctrl+T"}));

    config::IPallow second;
    // Ctrl+Q is unchanged once trimmed and Ctrl+T is dropped. The additions run in map order:
    // Ctrl+L succeeds, then F9 is refused. Undoing removes Ctrl+L and registers Ctrl+T again.
    second.hotkeys = std::vector<std::string>{"quit, Ctrl+Q ", "entry_lightweight_mode,Ctrl+L", "quit,F9"};
    Status result = patch_settings(second);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "F9 is taken");
    EXPECT_EQ(registered, (std::set<std::string>{"Ctrl+Q", "Ctrl+T"}));
    // The stored list must match the registrations as well, or the next difference would be
    // computed from the wrong start.
    EXPECT_EQ(hotkey::current_hotkeys(), *first.hotkeys);
    EXPECT_EQ(committed()->hotkeys, first.hotkeys);

    // The same list again registers and unregisters nothing.
    hooks.register_hotkey = [](std::string, std::string) -> runtime::Task<Status> {
        // Fails the test if the difference is not empty. The hooks must be installed again below,
        // as the table holds a copy of them.
        ADD_FAILURE() << "registered again";
        co_return Status{};
    };
    set_settings_effect_hooks(hooks);
    // The hotkeys effect still runs, as the field is set, but it finds nothing to add or remove.
    EXPECT_TRUE(patch_settings(first));
}

// Calls the effect directly. No reload hook is installed, so the message also shows that the exit
// check comes before the hook.
TEST_F(SettingsPatch, ReloadWhileExitingIsRefused) {
    notify::set_exiting(true);
    Status result = run(apply_settings_effects(config::IPallow{}, E::ReloadCore));
    // Cleared before the assertions: an ASSERT that fails returns at once, this fixture does not
    // reset the flag, and it is shared by the process.
    notify::set_exiting(false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "application is exiting");
}

}  // namespace
}  // namespace norvane::app

namespace norvane::app {
namespace {

// The effects that reach the desktop and the log, each run on its own as
// the patch transaction runs them.
class SettingsEffects : public ::testing::Test {
protected:
    static const fs::path& home() { return store_home(); }
    ScopedEnv env_{"XDG_DATA_HOME", home().parent_path().string()};
    // The autostart entry is written below this folder, which keeps the test away from the real
    // desktop session.
    ScopedEnv config_env_{"XDG_CONFIG_HOME", (home().parent_path() / "config").string()};
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", home().parent_path().string()};
    ScopedEnv username_{"USERNAME", "alice"};

    // Unlike the other fixture this one also clears the exit flag, so a test that stops early
    // cannot leave it set.
    void TearDown() override {
        set_settings_effect_hooks({});
        notify::set_exiting(false);
    }
    // Commits a change straight to the store, without effects and without saving, to prepare what
    // an effect will read.
    static void set_stored(const std::function<void(config::IPallow&)>& change) {
        auto draft = run(config::Config::pallow());
        draft.edit_draft(change);
        draft.commit();
    }
    // Skips the slot, snapshot, save and commit. An effect that reads the merged settings
    // therefore needs set_stored first.
    static Status apply(const config::IPallow& patch, ConfigEffect effect) {
        return run(apply_settings_effects(patch, effect));
    }
};

// The stored switch is what counts: the effect does not look at the patch, so each step changes
// both and then checks the desktop entry.
TEST_F(SettingsEffects, AutoLaunchFollowsTheStoredSwitch) {
    SettingsEffectHooks hooks;
    hooks.is_admin = [] { return false; };
    set_settings_effect_hooks(hooks);
    const fs::path entry = home().parent_path() / "config" / "autostart" / "norvane-task-Norvane.desktop";
    // The folder is prepared here so that the test does not depend on the effect creating it.
    fs::create_directories(entry.parent_path());
    config::IPallow patch;
    patch.enable_auto_launch = true;
    // Must come before apply, which reads the switch from the store.
    set_stored([](config::IPallow& p) { p.enable_auto_launch = true; });
    ASSERT_TRUE(apply(patch, E::AutoLaunch));
    EXPECT_TRUE(fs::exists(entry));
    patch.enable_auto_launch = false;
    set_stored([](config::IPallow& p) { p.enable_auto_launch = false; });
    ASSERT_TRUE(apply(patch, E::AutoLaunch));
    // Turning the switch off has to delete the entry written by the first half.
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(SettingsEffects, LanguageTrayIconAndClickBehaviour) {
    config::IPallow patch;
    patch.language = "zh";
    ASSERT_TRUE(apply(patch, E::Language));
    // Keeps the translated text for comparison instead of a fixed string, so a reworded
    // translation does not break the test.
    const std::string chinese = i18n::translate("core.alreadyRunning");
    patch.language = "en";
    ASSERT_TRUE(apply(patch, E::Language));
    EXPECT_NE(i18n::translate("core.alreadyRunning"), chinese);

    // Without a tray there is nothing to redraw; with one the icon is redrawn.
    EXPECT_TRUE(apply(patch, E::TrayIcon));
    // Counts redraws; the call above ran without a hook and so cannot have added to it.
    int icons = 0;
    std::vector<bool> clicks;
    SettingsEffectHooks hooks;
    hooks.update_tray_icon = [&icons]() -> runtime::Task<Status> {
        ++icons;
        co_return Status{};
    };
    set_settings_effect_hooks(hooks);
    EXPECT_TRUE(apply(patch, E::TrayIcon));
    EXPECT_EQ(icons, 1);
    // No tray icon to change: the effect fails and the patch rolls back.
    auto missing = apply(patch, E::TrayClickBehavior);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "Failed to get main tray");

    // Added to the same table after the missing-hook case, so the icon hook stays in place when
    // the table is installed again.
    hooks.set_tray_menu_on_left_click = [&clicks](bool on) -> Status {
        clicks.push_back(on);
        return {};
    };
    set_settings_effect_hooks(hooks);
    // The third value differs just in letter case and must not match, hence true, false, false
    // below.
    for (const char* event : {"tray_menu", "main_window", "Tray_Menu"}) {
        set_stored([event](config::IPallow& p) { p.tray_event = event; });
        ASSERT_TRUE(apply(patch, E::TrayClickBehavior)) << event;
    }
    EXPECT_EQ(clicks, (std::vector<bool>{true, false, false}));
    // While the program exits the tray is left alone.
    notify::set_exiting(true);
    // Succeeds without calling the hook, so the count stays at three; a failure here would roll a
    // patch back during exit.
    EXPECT_TRUE(apply(patch, E::TrayClickBehavior));
    EXPECT_EQ(clicks.size(), 3u);
}

// The logger is started once per process, so the test runs in a fresh one.
TEST_F(SettingsEffects, LogLevelAndRotationReachTheRunningLogger) {
    // Checks inside run in another process, so the logger started there does not affect the other
    // tests.
    isolation::expect_in_fresh_process([] {
        config::IPallow patch;
        patch.app_log_level = "warn";
        // Before the log runs, both are reported rather than claimed.
        EXPECT_FALSE(apply(patch, E::LogLevel));
        logging::LoggerConfig config;
        config.log_dir = home() / "logs";
        config.sidecar_log_dir = home() / "logs" / "sidecar";
        // The folder is made before the logger starts, because init_logger is expected to succeed
        // with it.
        fs::create_directories(config.log_dir);
        ASSERT_TRUE(logging::init_logger(config));

        ASSERT_TRUE(apply(patch, E::LogLevel));
        // At "warn" the lower Info level must be off while Warn itself stays on.
        EXPECT_FALSE(logging::enabled(logging::Level::Info));
        EXPECT_TRUE(logging::enabled(logging::Level::Warn));
        // Upper case is accepted for the level, unlike the tray event, which is compared exactly.
        patch.app_log_level = "DEBUG";
        ASSERT_TRUE(apply(patch, E::LogLevel));
        EXPECT_TRUE(logging::enabled(logging::Level::Debug));

        // In service mode the service's writer follows; a field the patch leaves
        // out keeps its stored value.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
        SettingsEffectHooks hooks;
        // Both this and the writer hook are needed; with either one missing, the rotation stays
        // local.
        hooks.core_runs_in_service = [] { return true; };
        hooks.update_service_writer = [&sent](std::uint64_t size,
                                              std::uint64_t count) -> runtime::Task<Status> {
            sent.emplace_back(size, count);
            co_return Status{};
        };
        set_settings_effect_hooks(hooks);
        // Stored beforehand, because the patch below sets just the size and the count must come
        // from here.
        set_stored([](config::IPallow& p) { p.app_log_max_count = 5; });
        config::IPallow rotation;
        rotation.app_log_max_size = 256;
        ASSERT_TRUE(apply(rotation, E::LogRotation));
        EXPECT_EQ(logging::process_logger().max_size_kib(), 256u);
        EXPECT_EQ(logging::process_logger().max_count(), 5u);
        // One call with the same pair the local logger got: 256 from the patch and 5 from the
        // store.
        EXPECT_EQ(sent, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{256, 5}}));
    });
}

}  // namespace
}  // namespace norvane::app
