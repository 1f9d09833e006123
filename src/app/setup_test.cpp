#include "src/app/setup.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "libs/logging/capture.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/headless.hpp"
#include "src/config/settings/ipallow.hpp"
#include "src/app/app_context.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {
namespace {

using shell::PageLoadEvent;

// The hook starts background jobs (URL scheme registration, log housekeeping)
// that may outlive a test's own home folder: for the whole run they land in
// this one, never in the real user's data folder.
class ProcessHome : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    }
    // A fresh folder inside this one, which lasts as long as the process.
    std::filesystem::path fresh_folder() {
        auto folder = dir_.path() / ("home-" + std::to_string(++made_));
        std::filesystem::create_directories(folder);
        return folder;
    }

private:
    platform::testing::TempDir dir_;
    int made_ = 0;
};
auto* const kProcessHome = static_cast<ProcessHome*>(::testing::AddGlobalTestEnvironment(new ProcessHome));

struct Built {
    // The hook creates the home folder's files: a home folder of the test's
    // own, kept until the process ends, as the log the hook starts there
    // goes on writing into it after the test.
    std::filesystem::path data = kProcessHome->fresh_folder();
    platform::testing::ScopedEnv home{"XDG_DATA_HOME", data.string()};
    shell::HeadlessBackend* backend = nullptr;
    std::shared_ptr<shell::App> app;

    explicit Built(std::optional<std::filesystem::path> resources = std::nullopt) {
        auto owned = std::make_unique<shell::HeadlessBackend>(resources);
        backend = owned.get();
        auto built = shell::Builder().setup(&setup_app).build(std::move(owned), create_app_context());
        EXPECT_TRUE(built) << built.error().render();
        app = *built;
    }
};

TEST(SetupHook, LoggerStartsWithTheLevelAndLimitsOfTheSettings) {
    struct Case {
        std::optional<std::string> level;
        std::optional<std::uint64_t> size;
        std::optional<std::uint64_t> count;
        logging::LevelFilter want_level;
        std::uint64_t want_size;
        std::size_t want_count;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, logging::LevelFilter::Info, 128, 8},
        {"DEBUG", 512, 3, logging::LevelFilter::Debug, 512, 3},
        {"silent", 1, 0, logging::LevelFilter::Off, 1, 0},
        {"verbose", std::nullopt, 20, logging::LevelFilter::Info, 128, 20},
    };
    for (const auto& c : cases) {
        config::IPallow settings;
        settings.app_log_level = c.level;
        settings.app_log_max_size = c.size;
        settings.app_log_max_count = c.count;
        auto got = logger_config_from_settings(settings, "/h/logs", "/h/logs/sidecar");
        EXPECT_EQ(got.level, c.want_level) << c.level.value_or("<unset>");
        EXPECT_EQ(got.max_size_kib, c.want_size);
        EXPECT_EQ(got.max_count, c.want_count);
        EXPECT_EQ(got.log_dir, "/h/logs");
        EXPECT_EQ(got.sidecar_log_dir, "/h/logs/sidecar");
    }
}

TEST(SetupHook, LeavesTheWindowToTheStartAndTheWindowIsHiddenUntilItsPageHasLoaded) {
    Built b;
    // The configuration start builds it, or not at all with silent start.
    EXPECT_EQ(b.backend->window("main"), nullptr);
    ASSERT_TRUE(b.app->create_window(main_window_settings(config::IPallow{})));
    auto window = b.backend->window("main");
    ASSERT_NE(window, nullptr);
    const auto& s = window->settings();
    EXPECT_EQ(s.title, "Norvane");
    EXPECT_EQ(s.url_path, "/");
    EXPECT_EQ(std::pair(s.width, s.height), std::pair(940.0, 700.0));
    EXPECT_EQ(std::pair(s.min_width, s.min_height), std::pair(std::optional(520.0), std::optional(520.0)));
    EXPECT_TRUE(s.centered);
    EXPECT_FALSE(window->is_visible());

    window->load_page(PageLoadEvent::Started);
    EXPECT_TRUE(window->operations().empty());
    window->load_page(PageLoadEvent::Finished);
    EXPECT_EQ(window->operations(), (std::vector<std::string>{"show", "set_focus"}));
    EXPECT_TRUE(window->is_visible());

    // Every finished reload brings a hidden window back.
    ASSERT_TRUE(window->hide());
    window->load_page(PageLoadEvent::Finished);
    EXPECT_TRUE(window->is_visible());
}

TEST(SetupHook, PageLoadFailuresAreLoggedAsFailedSteps) {
    Built b;
    ASSERT_TRUE(b.app->create_window(main_window_settings(config::IPallow{})));
    auto window = b.backend->window("main");
    ASSERT_TRUE(window->destroy());
    logging::RecordCapture capture;
    on_main_window_page_load(*window, "norvane://localhost/", PageLoadEvent::Finished);
    // Only the window's records: the hook's background log housekeeping may
    // write its own meanwhile.
    auto records = capture.records();
    std::erase_if(records, [](const auto& r) { return !r.message.starts_with("[[Window]]"); });
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.level, logging::Level::Error);
        EXPECT_EQ(r.message, "[[Window]] window main is destroyed");
    }
}

// A stage that fails or faults is reported on stderr and in the log, and the
// caller goes on.
TEST(SetupHook, AStageFaultIsReportedAndTheStartGoesOn) {
    struct Case {
        std::function<Status()> body;
        std::string message;
    };
    const Case cases[] = {
        {[] { return Status(fail("failed to set global app handle")); }, "failed to set global app handle"},
        {[]() -> Status { throw std::runtime_error("deep-link state missing"); }, "deep-link state missing"},
        {[]() -> Status { throw 42; }, "unknown panic payload"},
    };
    for (const Case& c : cases) {
        logging::RecordCapture capture;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(run_setup_stage("pre-init", c.body));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[quorvel] panic during app setup (pre-init), continuing in degraded mode: " +
                           c.message),
                  std::string::npos)
            << err;
        bool logged = false;
        for (const auto& r : capture.records())
            logged =
                logged || r.message == "[Setup] setup 阶段 panic（pre-init）—— 降级继续启动: " + c.message;
        EXPECT_TRUE(logged) << c.message;
    }
    EXPECT_TRUE(run_setup_stage("window-core", [] { return Status{}; }));
}

// A second application while the first holds the handle: reported, and the
// shell is still built.
TEST(SetupHook, ATakenApplicationHandleDoesNotFailTheShell) {
    Built first;
    ASSERT_TRUE(first.app);
    logging::RecordCapture capture;
    ::testing::internal::CaptureStderr();
    Built second;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(second.app);
    EXPECT_NE(err.find("panic during app setup (pre-init)"), std::string::npos) << err;
    EXPECT_EQ(handle::app_handle_if_set(), first.app);
}

TEST(SetupHook, InstalledResourcesAreFoundThroughTheShell) {
    platform::testing::TempDir program;
    {
        Built b(program.path());
        auto resources = dirs::app_resources_dir();
        ASSERT_TRUE(resources) << resources.error().render();
        EXPECT_EQ(*resources, program.path() / "resources");
    }
    // Once the shell is gone, the lookup fails instead of pointing anywhere.
    auto gone = dirs::app_resources_dir();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().render(), "Failed to get the resource directory");
}

}  // namespace
}  // namespace norvane::app
