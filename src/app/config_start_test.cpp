/*
 * Drives the configuration start with hooks that record their calls, then compares the records and
 * the log with what each case expects. Further tests cover the choice of the start-up language and
 * the creation of the global chain items. The configuration store, the installed hooks and the
 * start gates belong to the whole process, so the tests that need settings point XDG_DATA_HOME at
 * a fresh folder and reload the store, while the gates stay open from one case to the next.
 */
#include "src/app/config_start.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "libs/logging/capture.hpp"
#include "src/config/config.hpp"
#include "src/config/testing/home_documents.hpp"
#include "src/core/timer/profile_timer.hpp"
#include "src/app/settings_patch.hpp"
#include "src/app/startup_defaults.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::app {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Looks for a part of the message, so a record that puts the text inside a longer sentence still
// counts.
bool logged(const logging::RecordCapture& capture, std::string_view text) {
    for (const auto& r : capture.records()) {
        if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

// Records what the start did, from whichever task did it.
struct Steps {
    // Guards both containers while the hooks run. The test reads them without it, after block_on
    // has returned and the joined activities have ended.
    std::mutex mutex;
    std::vector<std::string> ordered;
    // A set, because activities that run side by side may record themselves in varying order. The
    // steps with a fixed order go into `ordered`.
    std::set<std::string> background;
    void step(std::string s) {
        std::lock_guard lock(mutex);
        ordered.push_back(std::move(s));
    }
    void activity(std::string s) {
        std::lock_guard lock(mutex);
        background.insert(std::move(s));
    }
};

// The hooks refer to the caller's `steps`, which must outlive them. Several of them fail on
// purpose, to show that the start carries on.
ConfigStartHooks recording_hooks(Steps& steps, bool tray_fails) {
    ConfigStartHooks hooks;
    hooks.probe_service = [&]() -> runtime::Task<void> {
        steps.step("probe");
        co_return;
    };
    hooks.init_defaults = [&]() -> runtime::Task<Status> {
        steps.step("defaults");
        // This failure makes init_config skip prepare_runtime, so "prepare" must not turn up among
        // the ordered steps.
        co_return fail("chain items unreadable");
    };
    hooks.create_main_window = [&](bool should_create) -> runtime::Task<void> {
        steps.step(should_create ? "window" : "no window");
        co_return;
    };
    hooks.disable_tun_without_service = [&]() -> runtime::Task<void> {
        steps.step("tun check");
        co_return;
    };
    hooks.prepare_runtime = [&]() -> runtime::Task<Status> {
        steps.step("prepare");
        co_return Status{};
    };
    hooks.ensure_runtime = [&]() -> runtime::Task<void> {
        // The profile timer's gate stays shut until the start's last act.
        steps.step(timer::resolve_done() ? "ensure, timer gate open" : "ensure");
        co_return;
    };
    // The core start takes a moment; the join still waits for it.
    hooks.start_core = [&]() -> runtime::Task<Status> {
        co_await runtime::sleep_for(std::chrono::milliseconds(30));
        steps.activity("core");
        // Recorded in both containers: the set shows that the core start ran, the ordered list
        // that it ended before the tray refresh.
        steps.step("core started");
        co_return fail("core binary missing");
    };
    BackgroundServiceHooks& b = hooks.background;
    // `tray_fails` is copied because the parameter is gone once this function returns, whereas
    // `steps` refers to an object of the caller.
    b.create_tray = [&, tray_fails]() -> runtime::Task<Status> {
        steps.activity("tray");
        if (tray_fails) co_return fail("no tray host");
        co_return Status{};
    };
    b.profile_timer = [&]() -> runtime::Task<void> {
        steps.activity("timer");
        co_return;
    };
    b.hotkeys = [&](bool skip) -> runtime::Task<void> {
        steps.activity(skip ? "hotkeys skipped" : "hotkeys");
        co_return;
    };
    b.enable_auto_lightweight = [&] { steps.activity("auto lightweight"); };
    b.enter_lightweight = [&]() -> runtime::Task<void> {
        steps.activity("lightweight");
        co_return;
    };
    b.auto_backup = [&]() -> runtime::Task<void> {
        steps.activity("backup");
        co_return;
    };
    b.offer_cached_update = [&]() -> runtime::Task<bool> {
        steps.activity("update offer");
        // With false the start goes straight on to the background updates; the restart hook, which
        // stays unset here, is not consulted.
        co_return false;
    };
    b.spawn_background_updates = [&] { steps.activity("update task"); };
    hooks.update_tray = [&]() -> runtime::Task<Status> {
        // The name of the step shows whether the gate was open at this moment. In the first start
        // of a process it must still be shut here, since opening it comes after the tray refresh.
        steps.step(resolve_done() ? "tray refresh after the gate" : "tray refresh");
        co_return Status{};
    };
    return hooks;
}

// The steps run in their order; a failing one is logged and the others
// still run; the seven background starts end before the tray refresh, and
// the timer gate opens last. Silent start builds no window, and switched-off
// hotkeys are never grabbed.
TEST(ConfigStart, StepsRunInOrderAndTheBackgroundStartsAreJoined) {
    struct Case {
        std::string name;
        std::optional<bool> silent;
        std::optional<bool> hotkeys;
        bool tray_fails;
        std::string window;
        std::set<std::string> background;
        std::string tray_record;
    };
    // The activities expected in both cases. "auto lightweight" is in neither expected set, as the
    // cases do not switch that setting on.
    const std::set<std::string> common = {"core", "tray", "timer", "backup", "update offer", "update task"};
    auto with = [&](std::initializer_list<std::string> more) {
        std::set<std::string> all = common;
        all.insert(more);
        return all;
    };
    const Case cases[] = {
        {"defaults", std::nullopt, std::nullopt, false, "window", with({"hotkeys"}),
         "System tray created successfully"},
        {"silent, hotkeys off", true, false, true, "no window", with({"hotkeys skipped", "lightweight"}),
         "System tray creation failed: no tray host, Application will continue running without tray icon"},
    };
    for (const Case& c : cases) {
        TempDir data;
        ScopedEnv home{"XDG_DATA_HOME", data.path().string()};
        // The store starts from this home's documents (none: the defaults).
        config::testing::load_home_into_global_config();
        config::IPallow patch;
        // A relative path, which the script step refuses with a log record. The later steps show
        // that the start went on past it.
        patch.startup_script = "start.sh";
        // A case without a value is written as silent start off and hotkeys on, so the patch sets
        // both fields explicitly.
        patch.enable_silent_start = c.silent.value_or(false);
        patch.enable_global_hotkey = c.hotkeys.value_or(true);
        ASSERT_TRUE(runtime::global().block_on(patch_settings_with_effects(patch, false)));

        // The gate stays open once a start has ended.
        const bool gate_open_before = resolve_done();
        Steps steps;
        set_config_start_hooks(recording_hooks(steps, c.tray_fails));
        logging::RecordCapture capture;
        // Awaits init_config directly, since spawn_config_start starts it only once per process
        // and each case needs a run of its own.
        runtime::global().block_on(init_config());
        // Drops the recording hooks before the `steps` they refer to goes out of scope.
        set_config_start_hooks({});

        EXPECT_TRUE(logged(capture, "Version: 2.5.10")) << c.name;
        EXPECT_TRUE(logged(capture, "startup script must be an absolute path: start.sh")) << c.name;
        EXPECT_TRUE(logged(capture, "chain items unreadable")) << c.name;
        EXPECT_TRUE(logged(capture, "core start failed: core binary missing")) << c.name;
        EXPECT_TRUE(logged(capture, c.tray_record)) << c.name;
        EXPECT_TRUE(logged(capture, "Silent updater initialized")) << c.name;
        // Without the defaults the runtime is not prepared, but still ensured.
        EXPECT_EQ(steps.ordered, (std::vector<std::string>{
                                     "probe", "defaults", c.window, "tun check",
                                     gate_open_before ? "ensure, timer gate open" : "ensure", "core started",
                                     gate_open_before ? "tray refresh after the gate" : "tray refresh"}))
            << c.name;
        // The silent case expects eight entries: the six common ones, "hotkeys skipped" and
        // "lightweight".
        EXPECT_EQ(steps.background, c.background) << c.name;
        EXPECT_TRUE(resolve_done());
        EXPECT_TRUE(timer::resolve_done());
    }
}

}  // namespace
}  // namespace norvane::app

namespace norvane::app {
namespace {

// A settings language that is not usable gives way to the system locale, of which only the
// language part counts: "xx" with "ru_RU" gives "ru". When neither is usable, as with "xx" and
// "yy", the answer is "zh".
TEST(StartupLocale, SettingsThenSystemThenChinese) {
    struct Case {
        std::optional<std::string> language;
        std::optional<std::string> system;
        std::string code;
    };
    const Case cases[] = {
        {"en", "de_DE", "en"}, {"", "de_DE", "de"}, {"xx", "ru_RU", "ru"}, {std::nullopt, std::nullopt, "zh"},
        {"xx", "yy", "zh"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(startup_locale(c.language, c.system), c.code) << c.language.value_or("-");
}

}  // namespace
}  // namespace norvane::app

namespace norvane::app {
namespace {

// On an install whose profiles list was never saved, the start makes the
// global Merge and Script items again: a file the user already edited at
// their names is theirs and stays; only a missing one gets the template.
TEST(DefaultChainItems, AFileTheUserEditedAtAGlobalItemsNameIsKept) {
    struct Case {
        const char* what;
        std::optional<std::string> merge;  // nullopt: no file there
        std::optional<std::string> script;
    };
    const Case cases[] = {
        {"both edited", "# mine\nrules:\n  - MATCH,DIRECT\n", "function main(config) { return config }\n"},
        {"merge edited, script absent", "dns:\n  enable: false\n", std::nullopt},
        {"neither there", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        ScopedEnv home{"XDG_DATA_HOME", data.path().string()};
        const auto profiles = data.path() / "com.norvane.pallow" / "profiles";
        std::filesystem::create_directories(profiles);
        // The files are in place before the store is loaded and the items are made, as they would
        // be on an install already in use.
        if (c.merge) platform::testing::write_file(profiles / "Merge.yaml", *c.merge);
        if (c.script) platform::testing::write_file(profiles / "Script.js", *c.script);
        // The list the first run writes: no items saved yet.
        ASSERT_TRUE(runtime::global().block_on(config::save_profiles_yaml(
            data.path() / "com.norvane.pallow" / "profiles.yaml", config::IProfiles{}, "# first run")));
        // Makes the global store hold the empty list just saved instead of what an earlier test
        // left in it.
        config::testing::load_home_into_global_config();

        ASSERT_TRUE(runtime::global().block_on(ensure_default_chain_items()));

        const std::string merge = platform::testing::read_file(profiles / "Merge.yaml");
        const std::string script = platform::testing::read_file(profiles / "Script.js");
        // A file that was there must come back unchanged. A new Merge file is recognised by its
        // template heading, a new script only by not being empty.
        if (c.merge)
            EXPECT_EQ(merge, *c.merge);
        else
            EXPECT_NE(merge.find("Profile Enhancement Merge Template"), std::string::npos) << merge;
        if (c.script)
            EXPECT_EQ(script, *c.script);
        else
            EXPECT_FALSE(script.empty());
        const config::Config* store = runtime::global().block_on(config::global_config());
        const auto& items = store->profiles_draft().latest()->items;
        ASSERT_TRUE(items);
        // Both items must be listed in each case, whether their files were kept or newly written.
        // An item without a uid adds an entry that matches neither name.
        std::set<std::string> uids;
        for (const auto& item : *items) uids.insert(item.uid.value_or(""));
        EXPECT_TRUE(uids.contains("Merge") && uids.contains("Script"));
    }
}

}  // namespace
}  // namespace norvane::app
