/*
 * Checks the stderr path of the message boxes. Each test clears both display variables first, so a
 * box returns before it starts GTK, and then compares the captured output with the exact text
 * expected.
 */
#include "src/platform/message_box.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform {
namespace {

using testing::ScopedEnv;

TEST(ShowErrorMessageBox, WritesTitleAndTextToStderrWithoutADisplay) {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ::testing::internal::CaptureStderr();
    // The percent signs must come out as typed, since the text is printed as an argument and not
    // as the format.
    show_error_message_box("Quorvel startup failed", "Quorvel could not start.\n\n100% %s %n failed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quorvel startup failed\nQuorvel could not start.\n\n100% %s %n failed\n");
}

// The boxes' own floor: a name a caller left unmarked cannot move the
// terminal or forge a line of the title; the text keeps its own lines.
TEST(MessageBoxes, WithoutADisplayTheTextsReachStderrWithControlsEscaped) {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    const std::string title = "Quorvel\nforged\x1b]0;t\x07";
    // Carriage return, terminal escape, right-to-left override (U+202E) and a lone 0xff byte are
    // to be escaped; the line feeds and the backslash of C:\x stay.
    const std::string text = "could not start.\n\nprofile \"a\rb\x1b[2J\xe2\x80\xae\xff C:\\x\"";
    const std::string shown =
        "Quorvel\\nforged\\u{1b}]0;t\\u{7}\n"
        "could not start.\n\nprofile \"a\\rb\\u{1b}[2J\\u{202e}\\x{ff} C:\\x\"\n";
    struct Case {
        const char* name;
        std::function<void()> show;
        std::string printed;
    };
    // The question prints the same as the two plain boxes, without its button texts. The details
    // box puts an empty line between its two parts and keeps the line feed between the paths.
    const Case cases[] = {
        {"error box", [&] { show_error_message_box(title, text); }, shown},
        {"info box", [&] { show_info_message_box(title, text); }, shown},
        {"question", [&] { (void)ask_confirmation(title, text, "Yes", "No"); }, shown},
        {"details box", [&] { show_error_details_box(title, "could not start.", "/d/a\x1b[2J\n/d/b"); },
         "Quorvel\\nforged\\u{1b}]0;t\\u{7}\ncould not start.\n\n/d/a\\u{1b}[2J\n/d/b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        c.show();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
    }
}

TEST(AskConfirmation, WithoutADisplayTheAnswerIsNo) {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ::testing::internal::CaptureStderr();
    // The refusal comes with the question still printed, so the user can see what went unanswered.
    EXPECT_FALSE(ask_confirmation("Norvane Update", "v2.6.0 is ready", "Install Now", "Later"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Norvane Update\nv2.6.0 is ready\n");
}

}  // namespace
}  // namespace norvane::platform
