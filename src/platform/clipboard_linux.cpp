#include "src/platform/clipboard.hpp"

#include <gtk/gtk.h>

namespace norvane::platform {

Status write_clipboard_text(std::string_view text) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display is available for the clipboard");
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("the clipboard is not available");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
}

}  // namespace norvane::platform
