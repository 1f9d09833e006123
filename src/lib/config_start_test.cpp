/*
 * Runs init_config against recording hooks and compares the log and the step order with what a
 * partly failing start should give, then checks the choice of the start-up locale with a table of
 * cases. The first test works on process-wide state, namely the stored settings, the hook set and
 * the done flags, so it points the data directory at a temporary one and clears the hooks
 * afterwards.
 */
#include "src/lib/config_start.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "libs/logging/capture.hpp"
#include "src/core/timer/profile_timer.hpp"
#include "src/lib/settings_patch.hpp"
#include "src/lib/startup_defaults.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::lib {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Matches a part of the message, so the expected text need not repeat what the logger puts around
// it.
bool logged(const logging::RecordCapture& capture, std::string_view text) {
    for (const auto& r : capture.records()) {
        if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

// Failing steps are logged and the start goes on to the core and the tray.
TEST(ConfigStart, AFailingStepIsLoggedAndTheOthersStillRun) {
    TempDir data;
    ScopedEnv home{"XDG_DATA_HOME", data.path().string()};
    config::IPallow patch;
    // A relative path makes the script step fail; it has to be stored before init_config, which
    // takes no settings as arguments.
    patch.startup_script = "start.sh";
    ASSERT_TRUE(runtime::global().block_on(patch_settings_with_effects(patch, false)));

    std::vector<std::string> steps;
    // Protects `steps`, so that a hook may record from whichever thread the runtime resumes it on.
    std::mutex mutex;
    std::promise<void> core_started;
    auto record = [&](std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    };
    ConfigStartHooks hooks;
    hooks.probe_service = [&]() -> runtime::Task<void> {
        record("probe");
        co_return;
    };
    hooks.init_defaults = [&]() -> runtime::Task<Status> {
        record("defaults");
        // This failure is the one with a consequence: it must keep "prepare" out of the recorded
        // steps.
        co_return fail("chain items unreadable");
    };
    hooks.prepare_runtime = [&]() -> runtime::Task<Status> {
        record("prepare");
        co_return Status{};
    };
    hooks.ensure_runtime = [&]() -> runtime::Task<void> {
        // The profile timer's gate stays shut until the start's last act.
        record(timer::resolve_done() ? "ensure, timer gate open" : "ensure");
        co_return;
    };
    hooks.start_core = [&]() -> runtime::Task<Status> {
        // Signals through a promise instead of recording a step, because the spawned core start
        // has no fixed place among the others.
        core_started.set_value();
        co_return Status{};
    };
    hooks.update_tray = [&]() -> runtime::Task<Status> {
        record("tray");
        co_return Status{};
    };
    set_config_start_hooks(hooks);

    logging::RecordCapture capture;
    runtime::global().block_on(init_config());
    // init_config may return before the core start has run, so the test waits for it, at most ten
    // seconds.
    ASSERT_EQ(core_started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The hooks refer to locals of this test by reference and must not stay installed after it
    // ends.
    set_config_start_hooks({});

    EXPECT_TRUE(logged(capture, "Version: 2.5.10"));
    EXPECT_TRUE(logged(capture, "startup script must be an absolute path: start.sh"));
    EXPECT_TRUE(logged(capture, "chain items unreadable"));
    // Without the defaults the runtime is not prepared, but still ensured.
    EXPECT_EQ(steps, (std::vector<std::string>{"probe", "defaults", "ensure", "tray"}));
    EXPECT_TRUE(resolve_done());
    EXPECT_TRUE(timer::resolve_done());
}

}  // namespace
}  // namespace norvane::lib

namespace norvane::lib {
namespace {

// An empty or unsupported setting falls through to the system locale: {"", "de_DE"} gives "de" and
// {"xx", "ru_RU"} gives "ru". When neither is usable, as with {"xx", "yy"}, the result is "zh".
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
}  // namespace norvane::lib
