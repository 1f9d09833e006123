#pragma once
// A native error message box for failures that happen before (or without)
// any window of our own.

#include <filesystem>
#include <optional>
#include <string_view>

namespace norvane::platform {

// Shows a modal error dialog with the title, the text and one OK button, and
// returns when the user has closed it. Without a display (or when the
// desktop toolkit cannot start) the title and the text go to stderr instead.
// Call it from the main thread: the desktop toolkit is not thread-safe.
void show_error_message_box(std::string_view title, std::string_view text);

// The same for a long report: `text` (the reason and what to do) on top,
// each of its lines selectable on its own so that a command can be copied,
// and `details` (a list of any length) below it in a part that scrolls, so
// that the dialog fits a small screen and its button stays in sight. Without
// a display both go to stderr.
void show_error_details_box(std::string_view title, std::string_view text, std::string_view details);

// Asks a yes/no question in a modal dialog with the two button texts; true
// only when the user picks `confirm`. Without a display the answer is no.
// Main thread only, like the error box.
bool ask_confirmation(std::string_view title, std::string_view text, std::string_view confirm,
                      std::string_view cancel);

// An information dialog with one OK button; stderr without a display.
void show_info_message_box(std::string_view title, std::string_view text);

// The desktop's file picker for opening (`save` false) or saving a file;
// nothing when the user cancelled or there is no display. Main thread only.
std::optional<std::filesystem::path> pick_file(std::string_view title, bool save);

}  // namespace norvane::platform
