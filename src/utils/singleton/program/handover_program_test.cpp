// The program itself as a second instance: it hands over to a first instance
// that this test runs in the headless shell, and a record left by an ended
// instance does not block its start.

#include <gtest/gtest.h>

#include <fstream>

#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/headless.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/server/state.hpp"
#include "src/utils/singleton/record.hpp"
#include "src/utils/singleton/singleton.hpp"
#include "src/utils/singleton/testing/child_process.hpp"
#include "tests/support/test-isolation/fresh_process.hpp"

namespace norvane::singleton {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using testing::ChildProcess;

class ProgramHandOver : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(runtime_dir_);
        fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
    }

    std::map<std::string, std::optional<std::string>> program_env() const {
        return {{"XDG_DATA_HOME", data_.string()},
                // The system-proxy writes go to desktop settings of the test's own.
                {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"XDG_RUNTIME_DIR", runtime_dir_.string()},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"NORVANE_HANDOVER_WAIT_MS", std::nullopt}};
    }

    TempDir tmp_;
    fs::path data_ = tmp_.path() / "data";
    fs::path runtime_dir_ = tmp_.path() / "run";
    fs::path home_ = data_ / "com.norvane.pallow";
    ScopedEnv data_home_{"XDG_DATA_HOME", data_.string()};
};

// The single-instance lock and the application handle are taken once per
// process, so the first instance is a fresh process of its own.
TEST_F(ProgramHandOver, ASecondStartShowsTheWindowOfTheFirstAndEndsWithZero) {
    isolation::expect_in_fresh_process([this] {
        // The first instance: this process, with a headless shell and a hidden main window.
        auto owned = std::make_unique<shell::HeadlessBackend>();
        shell::HeadlessBackend* backend = owned.get();
        auto app = shell::Builder().build(std::move(owned), shell::AppContext{});
        ASSERT_TRUE(app) << app.error().render();
        ASSERT_TRUE(handle::set_app_handle(*app));
        shell::WindowSettings main;
        main.label = "main";
        main.visible = false;
        ASSERT_TRUE((*app)->create_window(main));
        std::weak_ptr<shell::App> weak = *app;
        server::set_window_restorer(server::WindowRestorer{
            nullptr,
            [weak]() -> runtime::Task<void> {
                if (auto app = weak.lock()) {
                    (void)app->run_on_main_thread([weak] {
                        if (auto a = weak.lock())
                            if (auto w = a->get_window("main")) (void)w->show();
                    });
                }
                co_return;
            },
        });
        auto outcome = runtime::global().block_on(acquire_singleton_instance());
        ASSERT_TRUE(outcome) << outcome.error().render();
        ASSERT_EQ(*outcome, SingletonOutcome::Primary);
        server::mark_app_ready();

        ChildProcess second(NORVANE_PROGRAM, {}, program_env());
        EXPECT_EQ(second.wait(60s), 0);
        auto window = backend->window("main");
        EXPECT_TRUE(backend->run_until([&] { return window->is_visible(); }, 10s));
        EXPECT_EQ(window->operations(), std::vector<std::string>{"show"});
    });
}

TEST_F(ProgramHandOver, ARecordOfAnEndedInstanceDoesNotBlockTheStart) {
    fs::create_directories(home_);
    const std::string old_token(64, '0');
    ASSERT_TRUE(write_instance_record(home_ / "singleton-instance.json", {1, old_token}));

    // Without a display the start ends when the shell cannot open it: after
    // the single-instance step, not through the start-up failure path.
    ChildProcess program(NORVANE_PROGRAM, {}, program_env());
    EXPECT_EQ(program.wait(60s), 1);
    EXPECT_FALSE(fs::exists(home_ / "logs" / "startup.log"));
    auto record = read_instance_record(home_ / "singleton-instance.json");
    ASSERT_TRUE(record) << record.error().render();
    EXPECT_NE(record->token, old_token);
}

}  // namespace
}  // namespace norvane::singleton
