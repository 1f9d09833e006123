#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libs/codec/outside_text.hpp"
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

std::string fmt_join(std::string_view text, std::string_view details) {
    std::string out(text);
    out += "\n\n";
    out += details;
    return out;
}

// The floor beneath the marking of outside text: a name a call site left
// unmarked cannot move the terminal of the stderr fallback, turn a line
// around or start a line of its own in a title; the texts keep the line
// breaks of their own layout. Bytes that are not UTF-8 become escapes too,
// so GTK, which shows nothing of such a text, shows all of it.
std::string title_of(std::string_view title) {
    return codec::escape_controls(title);
}
std::string text_of(std::string_view text) {
    return codec::escape_controls(text, codec::LineFeeds::Keep);
}

void print_to_stderr(std::string_view title, std::string_view text) {
    std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

}  // namespace

void show_error_message_box(std::string_view title, std::string_view text) {
    const std::string title_text = title_of(title);
    const std::string body_text = text_of(text);
    if (!display_available() || !gtk_init_check(nullptr, nullptr)) {
        print_to_stderr(title_text, body_text);
        return;
    }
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

namespace {

// The dialog fits a 1024x768 screen with room for the desktop's panels.
constexpr int kDetailsWidth = 760;
constexpr int kTextMostHeight = 260;
constexpr int kDetailsMostHeight = 300;

GtkWidget* scrolled(GtkWidget* child, int most_height) {
    GtkWidget* window = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(window), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(window), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(window), most_height);
    gtk_container_add(GTK_CONTAINER(window), child);
    return window;
}

// A label of one line of the report, wrapped anywhere a long path needs.
GtkWidget* line_label(std::string_view line) {
    GtkWidget* label = gtk_label_new(std::string(line).c_str());
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 90);
    gtk_widget_set_can_focus(label, FALSE);
    return label;
}

}  // namespace

void show_error_details_box(std::string_view title, std::string_view text_in, std::string_view details_in) {
    const std::string title_text = title_of(title);
    const std::string text = text_of(text_in);
    const std::string details = text_of(details_in);
    if (!display_available() || !gtk_init_check(nullptr, nullptr)) {
        print_to_stderr(title_text, details.empty() ? text : fmt_join(text, details));
        return;
    }
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(dialog), TRUE);
    gtk_widget_set_name(dialog, "error-details-box");
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    gtk_widget_grab_default(ok);

    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 12);
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(top), icon, FALSE, FALSE, 0);
    GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_name(lines, "error-details-text");
    std::string_view rest = text;
    while (true) {
        const std::size_t end = rest.find('\n');
        gtk_box_pack_start(GTK_BOX(lines), line_label(rest.substr(0, end)), FALSE, FALSE, 0);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    gtk_widget_set_size_request(lines, kDetailsWidth - 80, -1);
    GtkWidget* text_part = scrolled(lines, kTextMostHeight);
    // Wrapped lines are as tall as the width makes them: the part shows all
    // of them up to its limit, without waiting for the window to ask.
    gtk_widget_show_all(lines);
    int least = 0, natural = 0;
    gtk_widget_get_preferred_height_for_width(lines, kDetailsWidth - 80, &least, &natural);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(text_part),
                                               std::min(natural, kTextMostHeight));
    gtk_box_pack_start(GTK_BOX(top), text_part, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(area), top, FALSE, FALSE, 0);

    if (!details.empty()) {
        GtkWidget* view = gtk_text_view_new();
        gtk_widget_set_name(view, "error-details-list");
        gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 6);
        gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 6);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), details.c_str(),
                                 static_cast<gint>(details.size()));
        GtkWidget* list = scrolled(view, kDetailsMostHeight);
        // A text view knows its height only once drawn: the list part
        // takes its room from the start.
        gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(list), kDetailsMostHeight);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(list), GTK_SHADOW_IN);
        gtk_widget_set_size_request(list, kDetailsWidth, -1);
        gtk_box_pack_start(GTK_BOX(area), list, TRUE, TRUE, 0);
    }
    gtk_widget_show_all(area);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

void show_info_message_box(std::string_view title, std::string_view text) {
    const std::string title_text = title_of(title);
    const std::string body_text = text_of(text);
    if (!display_available() || !gtk_init_check(nullptr, nullptr)) {
        print_to_stderr(title_text, body_text);
        return;
    }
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
    const std::string title_text = title_of(title);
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
    const std::string title_text = title_of(title);
    const std::string body_text = text_of(text);
    if (!display_available() || !gtk_init_check(nullptr, nullptr)) {
        print_to_stderr(title_text, body_text);
        return false;
    }
    const std::string confirm_text = title_of(confirm);
    const std::string cancel_text = title_of(cancel);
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
