// Runs only with a display (the gui label runs under Xvfb).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "src/platform/message_box.hpp"

namespace norvane::platform {
namespace {

// Lives on the test's stack and is filled by the timer callback while the message box is open; the
// test reads it after the box has returned.
struct Seen {
    std::string title;
    std::string text;
    bool error_icon = false;
    int polls = 0;
};

// Joins the visible labels without a separator. Hidden ones are skipped, such as the secondary
// label of a dialog that has no secondary text.
std::string label_texts(GtkWidget* dialog) {
    std::string out;
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* it = children; it != nullptr; it = it->next) {
        if (GTK_IS_LABEL(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            // This is the text after markup has been parsed, so tags that survive here were shown
            // literally.
            out += gtk_label_get_text(GTK_LABEL(it->data));
        }
    }
    // Frees the list alone; the widgets still belong to the container.
    g_list_free(children);
    return out;
}

// Finds the dialog once it is shown, notes what it shows, and presses OK.
gboolean close_dialog(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    ++seen->polls;
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* it = windows; it != nullptr; it = it->next) {
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
            dialog = GTK_WIDGET(it->data);
        }
    }
    g_list_free(windows);
    // At 10 ms a poll, the 500th poll without a dialog ends the timer after about five seconds.
    if (dialog == nullptr) return seen->polls < 500 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
    seen->text = label_texts(dialog);
    GtkMessageType type{};
    g_object_get(dialog, "message-type", &type, nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(dialog));
    G_GNUC_END_IGNORE_DEPRECATIONS
    const gchar* icon_name = nullptr;
    // The name belongs to the image, so it is compared before the response can destroy the dialog.
    if (image != nullptr && GTK_IS_IMAGE(image) && gtk_widget_get_visible(image)) {
        gtk_image_get_icon_name(GTK_IMAGE(image), &icon_name, nullptr);
    }
    seen->error_icon =
        type == GTK_MESSAGE_ERROR && icon_name != nullptr && std::string(icon_name) == "dialog-error";
    // Sent last, after everything has been noted, because it ends the modal call.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
}

TEST(ShowErrorMessageBoxGui, ShowsAModalErrorDialogAndReturnsOnOk) {
    const char* display = std::getenv("DISPLAY");
    // gtk_init_check reports failure, where gtk_init would end the program.
    if (display == nullptr || *display == '\0' || !gtk_init_check(nullptr, nullptr)) {
        GTEST_SKIP() << "no display";
    }
    Seen seen;
    // Registered first because the next call blocks; the callback runs from the dialog's own main
    // loop.
    g_timeout_add(10, close_dialog, &seen);
    show_error_message_box("Quorvel startup failed",
                           "Quorvel could not start.\n\n<b>markup</b> %s stays text");
    EXPECT_EQ(seen.title, "Quorvel startup failed");
    EXPECT_EQ(seen.text, "Quorvel could not start.\n\n<b>markup</b> %s stays text");
    EXPECT_TRUE(seen.error_icon);
}

}  // namespace
}  // namespace norvane::platform
