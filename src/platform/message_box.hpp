#pragma once
// A native error message box for failures that happen before (or without)
// any window of our own.

#include <string_view>

namespace norvane::platform {

// Shows a modal error dialog with the title, the text and one OK button, and
// returns when the user has closed it. Without a display (or when the
// desktop toolkit cannot start) the title and the text go to stderr instead.
// Call it from the main thread: the desktop toolkit is not thread-safe.
void show_error_message_box(std::string_view title, std::string_view text);

// Asks a yes/no question in a modal dialog with the two button texts; true
// only when the user picks `confirm`. Without a display the answer is no.
// Main thread only, like the error box.
bool ask_confirmation(std::string_view title, std::string_view text, std::string_view confirm,
                      std::string_view cancel);

}  // namespace norvane::platform
