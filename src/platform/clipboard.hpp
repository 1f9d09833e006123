#pragma once
// The desktop clipboard.

#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

// Puts the text on the clipboard and asks the desktop to keep it after the
// program ends. Call it from the main thread: the desktop toolkit is not
// thread-safe. Fails without a display.
Status write_clipboard_text(std::string_view text);
// The clipboard's text; empty when it holds none. Main thread only.
Result<std::string> read_clipboard_text();

}  // namespace norvane::platform
