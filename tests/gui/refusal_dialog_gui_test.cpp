// The refusal of a data folder others may write, as the start shows it on a
// small screen: the dialog fits, its command and button are in sight, and
// the command copied from it puts the folder right for the next start.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "src/app/startup_failure.hpp"
#include "src/core/owner_identity/owner_repair.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "tests/gui/desktop_session.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;

// Both values set the size of the X server and the bounds in within_screen, so the two can't drift
// apart.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

// One X server of that size for the whole process, asked to end when the
// process does: the toolkit holds on to the display it first opened.
struct SmallScreen {
    // Declared before the server, so it is destroyed after it and the folder outlives the process
    // that was given its path. The destructor body runs before either member goes, which gives the
    // server up to ten seconds to end on SIGTERM.
    platform::testing::TempDir dir;
    OwnXServer server{dir.path(), fmt::format("{}x{}x24", kScreenWidth, kScreenHeight)};
    ~SmallScreen() {
        server.process().send(SIGTERM);
        (void)server.process().wait_for(std::chrono::seconds(10));
    }
};

const std::string& small_screen() {
    // The server starts on the first call and lives until the process exits; later calls reuse it.
    static SmallScreen screen;
    return screen.server.display();
}

// Filled by look_at_dialog while the dialog is open and read by the test after it has closed. A
// rectangle whose widget was not found keeps its zero size, which within_screen rejects.
struct Seen {
    bool found = false;
    int polls = 0;
    int mapped_polls = 0;
    GdkRectangle frame{};
    GdkRectangle button{};  // on the screen
    GdkRectangle command{};
    bool command_in_view = false;
    std::string command_text;
    std::string copied;
    std::string details;
    std::string top_text;
};

// Searches depth first and returns the first match, or null. The result is borrowed from the
// widget tree; g_list_free releases only the list, not the widgets in it.
GtkWidget* find_named(GtkWidget* widget, const char* name) {
    if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it != nullptr && found == nullptr; it = it->next)
        found = find_named(GTK_WIDGET(it->data), name);
    g_list_free(children);
    return found;
}

// Where `widget` lies on the screen.
GdkRectangle on_screen(GtkWidget* widget, GtkWidget* dialog, const GdkRectangle& frame) {
    int x = 0, y = 0;
    // The widget's corner is first expressed relative to the dialog, then shifted by the frame's
    // position: (20, 30) in a dialog at (100, 50) gives (120, 80).
    gtk_widget_translate_coordinates(widget, dialog, 0, 0, &x, &y);
    return GdkRectangle{frame.x + x, frame.y + y, gtk_widget_get_allocated_width(widget),
                        gtk_widget_get_allocated_height(widget)};
}

// Timer callback that runs inside the dialog's own main loop, as the test's thread is held there
// until the dialog is answered. It keeps polling until a mapped dialog of the expected name has
// been up for a while, records everything in Seen, and then answers the dialog itself.
gboolean look_at_dialog(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    ++seen->polls;
    GtkWidget* dialog = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next)
        if (GTK_IS_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)) &&
            g_strcmp0(gtk_widget_get_name(GTK_WIDGET(it->data)), "error-details-box") == 0)
            dialog = GTK_WIDGET(it->data);
    g_list_free(windows);
    // With the 20 ms timer, 1000 polls give up after about 20 seconds and leave found false. Once
    // the dialog is mapped, the 15th poll goes on, about 14 * 20 = 280 ms after the first.
    if (dialog == nullptr) return seen->polls < 1000 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    // Laid out and drawn before it is measured and photographed.
    if (++seen->mapped_polls < 15) return G_SOURCE_CONTINUE;
    seen->found = true;
    gdk_window_get_frame_extents(gtk_widget_get_window(dialog), &seen->frame);
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    if (ok != nullptr && gtk_widget_is_visible(ok)) seen->button = on_screen(ok, dialog, seen->frame);

    GtkWidget* lines = find_named(dialog, "error-details-text");
    if (lines != nullptr) {
        GList* labels = gtk_container_get_children(GTK_CONTAINER(lines));
        for (GList* it = labels; it != nullptr; it = it->next) {
            GtkLabel* label = GTK_LABEL(it->data);
            const std::string text = gtk_label_get_text(label);
            // Every label adds to the top text, but only one that starts with "chmod " is measured
            // and copied.
            seen->top_text += text + "\n";
            if (!text.starts_with("chmod ")) continue;
            seen->command_text = text;
            seen->command = on_screen(GTK_WIDGET(label), dialog, seen->frame);
            // In sight inside the part that scrolls, not scrolled away.
            GtkWidget* scroller = gtk_widget_get_ancestor(GTK_WIDGET(label), GTK_TYPE_SCROLLED_WINDOW);
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(GTK_WIDGET(label), scroller, 0, 0, &x, &y);
            // The whole height must show: a label 40 high at y = 170 in a scroller 200 high ends
            // at 210 and does not count as in view.
            seen->command_in_view = y >= 0 && y + gtk_widget_get_allocated_height(GTK_WIDGET(label)) <=
                                                  gtk_widget_get_allocated_height(scroller);
            // Copied as a user copies it: the label's text selected, then copy.
            gtk_label_select_region(label, 0, -1);
            // The signal copies the current selection, so the region must be selected first.
            g_signal_emit_by_name(label, "copy-clipboard");
            // Waiting for the clipboard runs the main loop, yet this callback is not entered
            // again, because GLib blocks a timer source during its own dispatch. The returned
            // string belongs to the caller; null leaves copied empty.
            if (gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
                seen->copied = copied;
                g_free(copied);
            }
        }
        g_list_free(labels);
    }
    if (GtkWidget* list = find_named(dialog, "error-details-list")) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(list));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        seen->details = text;
        g_free(text);
    }
    const fs::path shot = fs::path(NORVANE_SCREENSHOT_DIR) / "refusal_dialog.png";
    // The server must have handled all drawing requests before another program photographs its
    // root window. The result of that program is ignored, so a missing tool costs the picture but
    // not the test.
    gdk_display_sync(gdk_display_get_default());
    (void)run_command("import -window root '" + shot.string() + "' 2>/dev/null");
    // The answer comes last, since the dialog and its widgets may be destroyed once it is given.
    // It also lets the blocked call in the test return.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
}

bool within_screen(const GdkRectangle& r) {
    // Touching the edge is allowed: x = 924 with width 100 ends at 1024 and fits, while x = 925
    // does not.
    return r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.x + r.width <= kScreenWidth &&
           r.y + r.height <= kScreenHeight;
}

TEST(RefusalDialogGui, AFolderOfAHundredLongNamesFitsASmallScreenAndItsCommandPutsItRight) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folder's files are made open to every user as root";
    const std::string& display = small_screen();
    ASSERT_FALSE(display.empty()) << "no X server";
    // The display must be set before gtk_init_check, which opens it. The Wayland variable is
    // handled too, as GTK could otherwise pick a Wayland session over this X server.
    platform::testing::ScopedEnv x("DISPLAY", display);
    platform::testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    platform::testing::TempDir tmp;
    // Points the data folder into the temporary one, so the check and the chmod below don't reach
    // the real user data.
    platform::testing::ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    const fs::path root = tmp.path() / "data" / "com.norvane.pallow";
    // The folders are closed to others whatever the umask, which leaves the hundred files as the
    // only entries to report.
    fs::create_directories(root / "profiles");
    ::chmod((tmp.path() / "data").c_str(), 0700);
    ::chmod(root.c_str(), 0700);
    ::chmod((root / "profiles").c_str(), 0700);
    for (int i = 0; i < 100; ++i) {
        // Each name has 4 + 200 + 5 = 209 characters, long but within the usual limit of 255
        // bytes.
        const fs::path file = root / "profiles" / fmt::format("{:03}-{}.yaml", i, std::string(200, 'n'));
        std::ofstream(file) << "proxies: []\n";
        // The mode is set explicitly because the umask would normally strip the write bits for
        // group and others at creation. The temporary stream has closed the file by then.
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    }

    auto refused = owner_identity::ensure_app_data_root_owner();
    ASSERT_FALSE(refused);
    Seen seen;
    // Has to be registered before the next call, which blocks until the dialog is answered. Seen
    // lives on this stack frame, so it must outlast the timer.
    g_timeout_add(20, look_at_dialog, &seen);
    EXPECT_EQ(app::report_refused_data_folder(
                  fmt::format("应用数据目录所有权修复失败: {}", refused.error().render())),
              1);

    ASSERT_TRUE(seen.found) << "no dialog shown";
    EXPECT_TRUE(within_screen(seen.frame))
        << seen.frame.x << "," << seen.frame.y << " " << seen.frame.width << "x" << seen.frame.height;
    EXPECT_TRUE(within_screen(seen.button)) << seen.button.x << "," << seen.button.y;
    EXPECT_TRUE(within_screen(seen.command)) << seen.command.x << "," << seen.command.y;
    EXPECT_TRUE(seen.command_in_view);
    EXPECT_TRUE(seen.top_text.find("holds 100 entries another account may have written") != std::string::npos)
        << seen.top_text;
    // The list names twenty, a line each, and counts the rest.
    std::size_t named = 0;
    // Each hit is a line that begins with the path of a file in profiles; the newline after the
    // heading serves the first one. Twenty named lines and "80 more" make up the hundred.
    for (std::size_t at = seen.details.find("\n" + (root / "profiles/").string()); at != std::string::npos;
         at = seen.details.find("\n" + (root / "profiles/").string(), at + 1))
        ++named;
    EXPECT_EQ(named, 20u) << seen.details;
    EXPECT_TRUE(seen.details.starts_with("The entries:\n")) << seen.details;
    EXPECT_TRUE(seen.details.ends_with("\nand 80 more")) << seen.details;
    EXPECT_EQ(seen.command_text, fmt::format("chmod -R go-w '{}'", root.string()));
    // Stops the test on a mismatch, because the copied text is about to be run by a shell as root.
    ASSERT_EQ(seen.copied, seen.command_text);

    // The copied command, run as the user runs it; the next start passes.
    EXPECT_EQ(std::system(seen.copied.c_str()), 0);
    auto next = owner_identity::ensure_app_data_root_owner();
    EXPECT_TRUE(next) << next.error().render();
}

}  // namespace
}  // namespace norvane::testing
