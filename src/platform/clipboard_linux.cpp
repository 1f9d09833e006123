/*
 * Moves text between the program and GTK's CLIPBOARD selection, looking up the default display's
 * clipboard anew on each call, so no state is kept here.
 */
#include "src/platform/clipboard.hpp"

#include <gtk/gtk.h>

namespace norvane::platform {

Status write_clipboard_text(std::string_view text) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display is available for the clipboard");
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("the clipboard is not available");
    // The length goes along because a string_view need not end in a null byte.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
}

Result<std::string> read_clipboard_text() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display is available for the clipboard");
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("the clipboard is not available");
    // Runs the GLib main loop while it waits for the owner's answer, so other event handlers can
    // run before this returns.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (!text) return std::string();
    // GTK hands over an allocated string; it is copied first, then released with g_free.
    std::string out(text);
    g_free(text);
    return out;
}

}  // namespace norvane::platform
