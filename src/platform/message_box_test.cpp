#include "src/platform/message_box.hpp"

#include <gtest/gtest.h>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform {
namespace {

using testing::ScopedEnv;

TEST(ShowErrorMessageBox, WritesTitleAndTextToStderrWithoutADisplay) {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ::testing::internal::CaptureStderr();
    show_error_message_box("Quorvel startup failed", "Quorvel could not start.\n\n100% %s %n failed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quorvel startup failed\nQuorvel could not start.\n\n100% %s %n failed\n");
}

TEST(AskConfirmation, WithoutADisplayTheAnswerIsNo) {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ask_confirmation("Norvane Update", "v2.6.0 is ready", "Install Now", "Later"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Norvane Update\nv2.6.0 is ready\n");
}

}  // namespace
}  // namespace norvane::platform
