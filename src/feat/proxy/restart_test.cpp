/*
 * Runs the restart twice with counting hooks, first with a cleanup that forbids going on and then
 * with one that allows it. The exiting mark, the hook counts and the posted notices show which
 * path was taken.
 */
#include "src/feat/proxy/restart.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/core/notify/exiting.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::feat {
namespace {

std::vector<std::pair<notify::NoticeStatus, std::string>> g_notices;
// The sink is a plain function pointer, which cannot capture, so the notices go to a global.
void record_notice(notify::NoticeStatus status, std::string_view message) {
    g_notices.emplace_back(status, std::string(message));
}

TEST(RestartApplication, GoesOnOnlyWhenTheCoreStopped) {
    platform::testing::TempDir tmp;
    platform::testing::ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    std::filesystem::create_directories(tmp.path() / "data" / "com.norvane.pallow");
    g_notices.clear();  // a repeated run starts from none
    notify::set_notice_sink(&record_notice);
    int shutdowns = 0, restarts = 0;
    // The hook captures this by reference, so changing it later changes the next run's answer.
    ExitCleanup answer{false, false, "Controlled core stop failed: timed out"};
    set_restart_hooks({[&]() -> runtime::Task<ExitCleanup> { co_return answer; }, [&] { ++shutdowns; },
                       [&] { ++restarts; }});

    runtime::global().block_on(restart_application());
    // The cancelled run must have taken the exiting mark back.
    EXPECT_FALSE(notify::is_exiting());
    EXPECT_EQ(shutdowns + restarts, 0);
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].first, notify::NoticeStatus::AppRestartCoreStopFailed);
    EXPECT_EQ(g_notices[0].second, "Controlled core stop failed: timed out");

    answer = {true, true, std::nullopt};
    runtime::global().block_on(restart_application());
    EXPECT_TRUE(notify::is_exiting());
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(restarts, 1);
    // Still the one notice from the first run.
    EXPECT_EQ(g_notices.size(), 1u);

    // The mark is process-wide and the successful run leaves it set, so it is cleared here.
    notify::set_exiting(false);
    set_restart_hooks({});
    notify::set_notice_sink(nullptr);
}

}  // namespace
}  // namespace norvane::feat
