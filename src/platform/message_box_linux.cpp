#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/platform/message_box.hpp"

namespace norvane::platform {

namespace {

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// The text usually names a log file; let the user select and copy it.
void make_labels_selectable(GtkWidget* dialog) {
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* it = children; it != nullptr; it = it->next) {
        if (GTK_IS_LABEL(it->data)) gtk_label_set_selectable(GTK_LABEL(it->data), TRUE);
    }
    g_list_free(children);
}

void print_to_stderr(std::string_view title, std::string_view text) {
    std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

}  // namespace

void show_error_message_box(std::string_view title, std::string_view text) {
    if (!display_available() || !gtk_init_check(nullptr, nullptr)) {
        print_to_stderr(title, text);
        return;
    }
    const std::string title_text(title);
    const std::string body_text(text);
    // "%s" keeps the text from being read as a format or as markup.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                               "%s", body_text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Dialogs no longer show the message type's icon by themselves.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    gtk_widget_show(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Setting an image makes the dialog untyped; it stays an error dialog
    // for assistive technology.
    g_object_set(dialog, "message-type", GTK_MESSAGE_ERROR, nullptr);
    make_labels_selectable(dialog);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the window system see the dialog go before the caller moves on.
    while (gtk_events_pending()) gtk_main_iteration();
}

void show_info_message_box(std::string_view title, std::string_view text) {
    if (!display_available() || !gtk_init_check(nullptr, nullptr)) {
        print_to_stderr(title, text);
        return;
    }
    const std::string title_text(title);
    const std::string body_text(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                               "%s", body_text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    make_labels_selectable(dialog);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

std::optional<std::filesystem::path> pick_file(std::string_view title, bool save) {
    if (!display_available() || !gtk_init_check(nullptr, nullptr)) return std::nullopt;
    const std::string title_text(title);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title_text.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    std::optional<std::filesystem::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return chosen;
}

bool ask_confirmation(std::string_view title, std::string_view text, std::string_view confirm,
                      std::string_view cancel) {
    if (!display_available() || !gtk_init_check(nullptr, nullptr)) {
        print_to_stderr(title, text);
        return false;
    }
    const std::string title_text(title);
    const std::string body_text(text);
    const std::string confirm_text(confirm);
    const std::string cancel_text(cancel);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", body_text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Plain labels: translated texts must not be read as mnemonics.
    GtkWidget* yes = gtk_dialog_add_button(GTK_DIALOG(dialog), confirm_text.c_str(), GTK_RESPONSE_ACCEPT);
    GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_text.c_str(), GTK_RESPONSE_CANCEL);
    gtk_button_set_use_underline(GTK_BUTTON(yes), FALSE);
    gtk_button_set_use_underline(GTK_BUTTON(no), FALSE);
    gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return answer == GTK_RESPONSE_ACCEPT;
}

}  // namespace norvane::platform
